#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chunk_reader.h"
#include "series_internal.h"
#include "worker_pool.h"

namespace bw {
namespace series {

void fail(int code, const std::string &what) { throw Failure{code, what}; }

bw_grid *Cache::acquire(const bw_series &s, size_t file, size_t index, size_t level) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry &e : entries_)
      if (!e.in_use && e.file == file && e.index == index && e.level == level) {
        e.used = ++clock_;
        e.in_use = true;
        return e.g;
      }
    if (entries_.size() + opening_ >= s.max_open) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!it->in_use && (oldest == entries_.end() || it->used < oldest->used)) oldest = it;
      if (oldest == entries_.end()) fail(BW_EINTERNAL, "every open file of the series is in use");
      bw_grid_close(oldest->g);
      entries_.erase(oldest);
    }
    opening_++;
  }
  // Opened without the cache's lock, so that other threads release and
  // find their handles meanwhile; the place is kept by opening_.
  std::vector<std::string> fix = s.index;
  if (s.has_time) fix.push_back(s.time_dim + "=" + std::to_string(index));
  if (s.has_level) fix.push_back(s.level_dim + "=" + std::to_string(level));
  std::vector<const char *> ptrs;
  for (const std::string &x : fix) ptrs.push_back(x.c_str());
  ptrs.push_back(nullptr);
  const char *name[2] = {s.varname.c_str(), nullptr};
  bw_grid_options opt{};
  opt.varnames = name;
  opt.index = ptrs.data();
  opt.raw = s.raw;
  opt.budget = s.budget;
  // The file's stored chunks read directly when it is proven to be the file
  // scanned, else the file opened through netCDF.
  bw_grid *g = open_direct(s, file, index, level);
  const bool direct = g != nullptr;
  const int code = direct ? 0 : bw_grid_open(s.paths[file].c_str(), &opt, &g);
  std::lock_guard<std::mutex> lock(mutex_);
  opening_--;
  if (code != 0) fail(code, bw_grid_last_error(nullptr));
  entries_.push_back(Entry{file, index, level, g, ++clock_, true});
  opened++;
  if (direct) opened_direct++;
  most_open = std::max(most_open, entries_.size() + opening_);
  return g;
}

void Cache::release(bw_grid *g) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry &e : entries_)
    if (e.g == g) e.in_use = false;
}

void Cache::clear() {
  for (Entry &e : entries_) bw_grid_close(e.g);
  entries_.clear();
}

namespace {

// The last index i of the increasing values x with x[i] <= v, for v in
// [x.front(), x.back()]: first guessed as if the values were evenly spaced
// (steps of a series mostly are), then moved a few places to the exact
// answer, or found by bisection when the guess is far off.
size_t last_at_or_below(const std::vector<double> &x, double v) {
  const size_t n = x.size();
  if (n > 2) {
    const double span = x.back() - x.front();
    const double g = (v - x.front()) / span * static_cast<double>(n - 1);
    size_t i = g >= 0 && g < static_cast<double>(n - 1) ? static_cast<size_t>(g) : n - 1;
    for (int moves = 0; moves < 4; moves++) {
      if (x[i] > v) {
        i--;
      } else if (i + 1 < n && x[i + 1] <= v) {
        i++;
      } else {
        return i;
      }
    }
  }
  return static_cast<size_t>(std::upper_bound(x.begin(), x.end(), v) - x.begin()) - 1;
}

// The bracket of v in the increasing values x[0..n-1]: the earlier (or
// only) index and the weight of the next one, linear or nearest (half way:
// the later one). False when v lies outside them. *dist is the distance to
// the nearest value.
bool bracket(const std::vector<double> &x, double v, bool nearest, bool clamp, size_t *i0,
             double *w, double *dist) {
  const size_t n = x.size();
  *w = 0;
  *dist = 0;
  if (!std::isfinite(v)) return false;
  if (!(v >= x.front() && v <= x.back())) {
    if (!clamp) return false;
    *i0 = v < x.front() ? 0 : n - 1;
    *dist = std::fabs(v - x[*i0]);
    return true;
  }
  const size_t i = last_at_or_below(x, v);
  *i0 = i;
  if (x[i] == v) return true;
  const double d0 = v - x[i], d1 = x[i + 1] - v;
  *dist = std::min(d0, d1);
  if (nearest) {
    if (!(d0 < d1)) *i0 = i + 1;
    return true;
  }
  *w = d0 / (x[i + 1] - x[i]);
  // A weight rounded up to 1 leaves the earlier value a weight of 0.
  if (*w >= 1) {
    *i0 = i + 1;
    *w = 0;
  }
  return true;
}

}  // namespace

bool plan_record(const bw_series &s, const double *t, const double *z, Plan *p) {
  *p = Plan{};
  double dist = 0;
  if (t != nullptr) {
    const bool nearest = s.time_method == BW_TIME_NEAREST;
    if (!bracket(s.step_time, *t, nearest, false, &p->s0, &p->wt, &dist)) return false;
    if (s.max_gap > 0 && dist > s.max_gap) {
      // Only the status of the nearest step is still wanted.
      if (p->wt > 0) bracket(s.step_time, *t, true, false, &p->s0, &p->wt, &dist);
      p->beyond_gap = true;
    }
  }
  if (s.has_level) {
    const double v = z != nullptr ? *z : s.level_value;
    const bool nearest = s.level_method == BW_LEVEL_NEAREST;
    if (!bracket(s.zs, v, nearest, nearest, &p->p0, &p->wz, &dist)) return false;
    if (p->beyond_gap) p->wz = 0;
  }
  return true;
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kBatch = size_t{1} << 20;
constexpr uint32_t kOut = std::numeric_limits<uint32_t>::max();
// What a record needs beyond (s0, p0).
constexpr unsigned char kTime = 1, kLevel = 2, kGap = 4;

// One call's records, sorted by (s0, p0), and the value and status each of
// its taps found: tap 0 at (s0, p0) in the caller's arrays, 1 at
// (s0, p0 + 1), 2 at (s0 + 1, p0), 3 at (s0 + 1, p0 + 1).
struct Call {
  bw_series *s;
  int method;
  const double *lat, *lon, *time, *level;
  double *value;
  unsigned char *status;
  size_t L = 1;
  std::vector<uint32_t> key;
  std::vector<unsigned char> flags;
  std::vector<size_t> start, order;
  // The positions and flags of the records in the order of order, so that
  // each unit reads them in sequence rather than scattered over the call.
  std::vector<double> olat, olon;
  std::vector<unsigned char> oflags;
  std::vector<double> tap_value[4];
  std::vector<unsigned char> tap_status[4];
};

Plan replan(const Call &c, size_t r) {
  Plan p;
  plan_record(*c.s, c.time != nullptr ? &c.time[r] : nullptr,
              c.level != nullptr ? &c.level[r] : nullptr, &p);
  return p;
}

void plan_all(Call &c, size_t n) {
  c.key.assign(n, kOut);
  c.flags.assign(n, 0);
  bw::parallel_for(n, bw::default_threads(), 4096, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; r++) {
      Plan p;
      if (!plan_record(*c.s, c.time != nullptr ? &c.time[r] : nullptr,
                       c.level != nullptr ? &c.level[r] : nullptr, &p)) {
        c.value[r] = kNaN;
        c.status[r] = BW_OUTSIDE;
        continue;
      }
      c.key[r] = static_cast<uint32_t>(p.s0 * c.L + p.p0);
      c.flags[r] = static_cast<unsigned char>((p.wt > 0 ? kTime : 0) | (p.wz > 0 ? kLevel : 0) |
                                              (p.beyond_gap ? kGap : 0));
    }
  });
  // A counting sort over the keys.
  const size_t nkeys = c.s->step_time.size() * c.L;
  c.start.assign(nkeys + 1, 0);
  unsigned char used = 0;
  for (size_t r = 0; r < n; r++) {
    if (c.key[r] == kOut) continue;
    c.start[c.key[r] + 1]++;
    used |= c.flags[r];
  }
  for (size_t k = 0; k < nkeys; k++) c.start[k + 1] += c.start[k];
  // The records are read in sequence and written to the run of their key,
  // their positions and flags with them: each run is written in sequence
  // too, where gathering them afterwards would read all over the call.
  const size_t m = c.start[nkeys];
  c.order.resize(m);
  c.olat.resize(m);
  c.olon.resize(m);
  c.oflags.resize(m);
  std::vector<size_t> at(c.start.begin(), c.start.end() - 1);
  for (size_t r = 0; r < n; r++) {
    if (c.key[r] == kOut) continue;
    const size_t k = at[c.key[r]]++;
    c.order[k] = r;
    c.olat[k] = c.lat[r];
    c.olon[k] = c.lon[r];
    c.oflags[k] = c.flags[r];
  }
  std::vector<uint32_t>().swap(c.key);
  const bool taps[4] = {false, (used & kLevel) != 0, (used & kTime) != 0,
                        (used & kTime) && (used & kLevel)};
  for (int t = 1; t < 4; t++)
    if (taps[t]) {
      c.tap_value[t].assign(n, kNaN);
      c.tap_status[t].assign(n, BW_OK);
    }
}

// The positions of one sampling handle, answered in batches.
struct Batch {
  std::vector<size_t> rec;
  std::vector<unsigned char> tap;
  std::vector<double> lat, lon, value;
  std::vector<unsigned char> status;

  void flush(Call &c, bw_grid *g) {
    const size_t m = rec.size();
    if (m == 0) return;
    value.resize(m);
    status.resize(m);
    const int code =
        bw_grid_sample(g, c.method, m, lat.data(), lon.data(), value.data(), status.data());
    if (code != 0) fail(code, bw_grid_last_error(g));
    for (size_t j = 0; j < m; j++) {
      const size_t r = rec[j];
      if (tap[j] == 0) {
        c.value[r] = value[j];
        c.status[r] = status[j];
      } else {
        c.tap_value[tap[j]][r] = value[j];
        c.tap_status[tap[j]][r] = status[j];
      }
    }
    rec.clear();
    tap.clear();
    lat.clear();
    lon.clear();
  }
};

// Answers every tap at step st, level pz (ascending position).
void answer_unit(Call &c, size_t st, size_t pz, Batch *b) {
  bw_series &s = *c.s;
  const size_t L = c.L;
  bw_grid *g = nullptr;
  struct Release {
    bw_series &s;
    bw_grid *&g;
    ~Release() {
      if (g != nullptr) s.cache.release(g);
    }
  } release{s, g};
  auto take = [&](size_t key, unsigned char need, unsigned char tap) {
    for (size_t k = c.start[key]; k < c.start[key + 1]; k++) {
      if ((c.oflags[k] & need) != need) continue;
      const size_t r = c.order[k];
      if (g == nullptr)
        g = s.cache.acquire(s, s.step_file[st], s.step_index[st],
                            s.zorder.empty() ? 0 : s.zorder[pz]);
      b->rec.push_back(r);
      b->tap.push_back(tap);
      b->lat.push_back(c.olat[k]);
      b->lon.push_back(c.olon[k]);
      if (b->rec.size() == kBatch) b->flush(c, g);
    }
  };
  take(st * L + pz, 0, 0);
  if (pz > 0) take(st * L + pz - 1, kLevel, 1);
  if (st > 0) take((st - 1) * L + pz, kTime, 2);
  if (st > 0 && pz > 0) take((st - 1) * L + pz - 1, kTime | kLevel, 3);
  if (g != nullptr) b->flush(c, g);
}

// One record's answer from its taps: the levels mixed at each step first,
// then the two steps, always in this order.
void combine(Call &c, size_t r) {
  if (c.status[r] == BW_OUTSIDE && c.flags[r] == 0) {
    c.value[r] = kNaN;
    return;
  }
  const unsigned char f = c.flags[r];
  unsigned char st = c.status[r];
  double a = c.value[r];
  if (f & (kTime | kLevel)) {
    const Plan p = replan(c, r);
    if (f & kLevel) {
      a = (1 - p.wz) * a + p.wz * c.tap_value[1][r];
      st = std::max(st, c.tap_status[1][r]);
    }
    if (f & kTime) {
      double b = c.tap_value[2][r];
      st = std::max(st, c.tap_status[2][r]);
      if (f & kLevel) {
        b = (1 - p.wz) * b + p.wz * c.tap_value[3][r];
        st = std::max(st, c.tap_status[3][r]);
      }
      a = (1 - p.wt) * a + p.wt * b;
    }
  }
  if (f & kGap) {
    st = st == BW_OUTSIDE ? BW_OUTSIDE : BW_NODATA;
    a = kNaN;
  } else if (st != BW_OK) {
    a = kNaN;
  } else if (std::isnan(a)) {
    st = BW_NODATA;
  }
  c.value[r] = a;
  c.status[r] = st;
}

}  // namespace

void sample_series(bw_series *s, int method, size_t n, const double *lat, const double *lon,
                   const double *time, const double *level, double *value, unsigned char *status) {
  std::vector<unsigned char> own_status;
  if (status == nullptr) {
    own_status.assign(n, 0);
    status = own_status.data();
  }
  Call c;
  c.s = s;
  c.method = method;
  c.lat = lat;
  c.lon = lon;
  c.time = time;
  c.level = level;
  c.value = value;
  c.status = status;
  c.L = s->has_level ? s->zs.size() : 1;
  const size_t S = s->step_time.size();
  if (S > (size_t{kOut} - 1) / c.L) fail(BW_ENOMEM, "too many steps and levels");
  for (size_t r = 0; r < n; r++) status[r] = BW_OK;
  plan_all(c, n);
  // Units (step, level) in order, taken by up to max_open threads at once,
  // each with its own handle from the cache.
  const size_t units = S * c.L;
  const size_t workers = std::min({static_cast<size_t>(bw::default_threads()), s->max_open, units});
  std::atomic<size_t> next{0};
  std::mutex failed_mutex;
  bool failed = false;
  Failure failure{0, ""};
  auto work = [&] {
    // With several units at once, each unit's chunks are inflated on its
    // own thread rather than handed to the pool.
    bw::ScopedReadThreads one(workers > 1 ? 1 : 0);
    Batch b;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(failed_mutex);
        if (failed) return;
      }
      const size_t u = next.fetch_add(1);
      if (u >= units) return;
      try {
        answer_unit(c, u / c.L, u % c.L, &b);
      } catch (const Failure &f) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        if (!failed) failure = f;
        failed = true;
      } catch (const std::bad_alloc &) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        if (!failed) failure = Failure{BW_ENOMEM, "out of memory"};
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; w++) {
    // Fewer threads when no more can be started: the answers are the same.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error &) {
      break;
    }
  }
  work();
  for (std::thread &t : threads) t.join();
  if (failed) throw failure;
  bw::parallel_for(n, bw::default_threads(), 4096, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; r++) combine(c, r);
  });
}

}  // namespace series
}  // namespace bw
