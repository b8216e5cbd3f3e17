#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "series_internal.h"

namespace bw {
namespace series {

void fail(int code, const std::string &what) { throw Failure{code, what}; }

bw_grid *Cache::get(const bw_series &s, size_t file, size_t index, size_t level) {
  for (Entry &e : entries_)
    if (e.file == file && e.index == index && e.level == level) {
      e.used = ++clock_;
      return e.g;
    }
  if (!entries_.empty() && entries_.size() >= s.max_open) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry &a, const Entry &b) { return a.used < b.used; });
    bw_grid_close(oldest->g);
    entries_.erase(oldest);
  }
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
  bw_grid *g = nullptr;
  const int code = bw_grid_open(s.paths[file].c_str(), &opt, &g);
  if (code != 0) fail(code, bw_grid_last_error(nullptr));
  entries_.push_back(Entry{file, index, level, g, ++clock_});
  opened++;
  most_open = std::max(most_open, entries_.size());
  return g;
}

void Cache::clear() {
  for (Entry &e : entries_) bw_grid_close(e.g);
  entries_.clear();
}

namespace {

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
  size_t i = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), v) - x.begin()) - 1;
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
// Flags kept beside each record's index in the sorted order.
constexpr uint64_t kTime = 1, kLevel = 2, kGap = 4, kFlagBits = 3;

struct Call {
  bw_series *s;
  int method;
  const double *lat, *lon, *time, *level;
  double *value;
  unsigned char *status;
  std::vector<double> later;  // the later step's level mix, when both interpolate
};

Plan replan(const Call &c, size_t r) {
  Plan p;
  plan_record(*c.s, c.time != nullptr ? &c.time[r] : nullptr,
              c.level != nullptr ? &c.level[r] : nullptr, &p);
  return p;
}

void finish(Call &c, size_t r, uint64_t flags) {
  unsigned char &st = c.status[r];
  if (flags & kGap) {
    st = st == BW_OUTSIDE ? BW_OUTSIDE : BW_NODATA;
    c.value[r] = kNaN;
  } else if (st != BW_OK) {
    c.value[r] = kNaN;
  } else if (std::isnan(c.value[r])) {
    st = BW_NODATA;
  }
}

// Slot 0: (s0, p0), 1: (s0, p0 + 1), 2: (s0 + 1, p0), 3: (s0 + 1, p0 + 1),
// met in this order, so that each record's answer is one fixed formula.
void scatter(Call &c, uint64_t e, int slot, double v, unsigned char st) {
  const size_t r = static_cast<size_t>(e >> kFlagBits);
  const uint64_t flags = e & ((1u << kFlagBits) - 1);
  c.status[r] = std::max(c.status[r], st);
  double &a = c.value[r];
  switch (slot) {
    case 0:
      a = v;
      if (!(flags & (kTime | kLevel))) finish(c, r, flags);
      return;
    case 1: {
      const double wz = replan(c, r).wz;
      a = (1 - wz) * a + wz * v;
      if (!(flags & kTime)) finish(c, r, flags);
      return;
    }
    case 2:
      if (flags & kLevel) {
        c.later[r] = v;
        return;
      }
      {
        const double wt = replan(c, r).wt;
        a = (1 - wt) * a + wt * v;
      }
      finish(c, r, flags);
      return;
    default: {
      const Plan p = replan(c, r);
      double &b = c.later[r];
      b = (1 - p.wz) * b + p.wz * v;
      a = (1 - p.wt) * a + p.wt * b;
      finish(c, r, flags);
      return;
    }
  }
}

// The positions of one sampling handle, answered in batches.
struct Batch {
  std::vector<uint64_t> ent;
  std::vector<unsigned char> slot;
  std::vector<double> lat, lon, value;
  std::vector<unsigned char> status;

  void flush(Call &c, bw_grid *g) {
    const size_t m = ent.size();
    if (m == 0) return;
    value.resize(m);
    status.resize(m);
    const int code =
        bw_grid_sample(g, c.method, m, lat.data(), lon.data(), value.data(), status.data());
    if (code != 0) fail(code, bw_grid_last_error(g));
    for (size_t j = 0; j < m; j++) scatter(c, ent[j], slot[j], value[j], status[j]);
    ent.clear();
    slot.clear();
    lat.clear();
    lon.clear();
  }
};

}  // namespace

void sample_series(bw_series *s, int method, size_t n, const double *lat, const double *lon,
                   const double *time, const double *level, double *value, unsigned char *status) {
  std::vector<unsigned char> own_status;
  if (status == nullptr) {
    own_status.assign(n, 0);
    status = own_status.data();
  }
  Call c{s, method, lat, lon, time, level, value, status, {}};
  const size_t S = s->step_time.size();
  const size_t L = s->has_level ? s->zs.size() : 1;
  if (S > std::numeric_limits<size_t>::max() / L - 1) fail(BW_ENOMEM, "too many steps and levels");
  // Sort the records by (s0, p0): a counting sort over the keys.
  std::vector<size_t> start(S * L + 1, 0);
  bool both = false;
  for (size_t r = 0; r < n; r++) {
    Plan p;
    const bool in = plan_record(*s, time != nullptr ? &time[r] : nullptr,
                                level != nullptr ? &level[r] : nullptr, &p);
    status[r] = in ? BW_OK : BW_OUTSIDE;
    if (!in) {
      value[r] = kNaN;
      continue;
    }
    start[p.s0 * L + p.p0 + 1]++;
    if (p.wt > 0 && p.wz > 0) both = true;
  }
  for (size_t k = 0; k < S * L; k++) start[k + 1] += start[k];
  std::vector<uint64_t> order(start[S * L]);
  {
    std::vector<size_t> at(start.begin(), start.end() - 1);
    for (size_t r = 0; r < n; r++) {
      if (status[r] == BW_OUTSIDE) continue;
      const Plan p = replan(c, r);
      const uint64_t flags =
          (p.wt > 0 ? kTime : 0) | (p.wz > 0 ? kLevel : 0) | (p.beyond_gap ? kGap : 0);
      order[at[p.s0 * L + p.p0]++] = (static_cast<uint64_t>(r) << kFlagBits) | flags;
    }
  }
  if (both) c.later.assign(n, 0.0);
  Batch b;
  for (size_t st = 0; st < S; st++) {
    for (size_t pz = 0; pz < L; pz++) {
      bw_grid *g = nullptr;
      auto take = [&](size_t key, uint64_t need, int slot) {
        for (size_t k = start[key]; k < start[key + 1]; k++) {
          const uint64_t e = order[k];
          if ((e & need) != need) continue;
          if (g == nullptr)
            g = s->cache.get(*s, s->step_file[st], s->step_index[st],
                             s->zorder.empty() ? 0 : s->zorder[pz]);
          const size_t r = static_cast<size_t>(e >> kFlagBits);
          b.ent.push_back(e);
          b.slot.push_back(static_cast<unsigned char>(slot));
          b.lat.push_back(lat[r]);
          b.lon.push_back(lon[r]);
          if (b.ent.size() == kBatch) b.flush(c, g);
        }
      };
      take(st * L + pz, 0, 0);
      if (pz > 0) take(st * L + pz - 1, kLevel, 1);
      if (st > 0) take((st - 1) * L + pz, kTime, 2);
      if (st > 0 && pz > 0) take((st - 1) * L + pz - 1, kTime | kLevel, 3);
      if (g != nullptr) b.flush(c, g);
    }
  }
}

}  // namespace series
}  // namespace bw
