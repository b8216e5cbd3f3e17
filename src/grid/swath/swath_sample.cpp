// Nearest and bilinear values on a swath (swath.h): each position is located
// first (its pixel, or its quadrilateral and weights), then the cells all
// positions need are fetched in one ascending list, then the values made.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "grid_sample.h"
#include "swath_impl.h"
#include "worker_pool.h"

namespace bw {
namespace swath {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Positions located and evaluated together; bounds the plans in memory
// (48 bytes a position) however many positions a call has.
constexpr size_t kChunk = size_t{1} << 18;

// Edges of a quadrilateral belong to it within this fraction of its size.
constexpr double kEdge = 1e-9;

// What a position needs: n cells (1: nearest, 4: bilinear corners) with
// their weights, or none (status decided already).
struct Plan {
  uint32_t cell[4];
  double w[4];
  unsigned char n;
};

struct Located {
  const Swath::Impl &im;
  const SampleOptions &opt;
  double limit;  // chord within which pixels are searched
};

// Two directions spanning the plane tangent to the sphere at q.
void tangent_basis(const double q[3], double e1[3], double e2[3]) {
  // The axis least aligned with q keeps the cross product well conditioned
  // everywhere, the poles included.
  const double a0 = std::fabs(q[0]), a1 = std::fabs(q[1]), a2 = std::fabs(q[2]);
  const int least = a0 <= a1 && a0 <= a2 ? 0 : a1 <= a2 ? 1 : 2;
  const double ax[3] = {least == 0 ? 1.0 : 0.0, least == 1 ? 1.0 : 0.0, least == 2 ? 1.0 : 0.0};
  e1[0] = ax[1] * q[2] - ax[2] * q[1];
  e1[1] = ax[2] * q[0] - ax[0] * q[2];
  e1[2] = ax[0] * q[1] - ax[1] * q[0];
  const double l = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
  for (int i = 0; i < 3; ++i) e1[i] /= l;
  e2[0] = q[1] * e1[2] - q[2] * e1[1];
  e2[1] = q[2] * e1[0] - q[0] * e1[2];
  e2[2] = q[0] * e1[1] - q[1] * e1[0];
}

double cross2(const double a[2], const double b[2]) { return a[0] * b[1] - a[1] * b[0]; }

// Inverse bilinear mapping of the origin in the quadrilateral p (corners
// A, B, C, D in order around it, B = A + one column, D = A + one row):
// s along A->B, t along A->D. False when the origin is not inside.
bool inverse_bilinear(const double p[4][2], double *s_out, double *t_out) {
  const double e[2] = {p[1][0] - p[0][0], p[1][1] - p[0][1]};
  const double f[2] = {p[3][0] - p[0][0], p[3][1] - p[0][1]};
  const double g[2] = {p[0][0] - p[1][0] + p[2][0] - p[3][0],
                       p[0][1] - p[1][1] + p[2][1] - p[3][1]};
  const double h[2] = {-p[0][0], -p[0][1]};
  const double k2 = cross2(g, f), k1 = cross2(e, f) + cross2(h, g), k0 = cross2(h, e);
  double roots[2];
  int nr = 0;
  const double disc = k1 * k1 - 4 * k0 * k2;
  if (disc < 0) {
    if (disc < -1e-12 * k1 * k1) return false;
  }
  const double sq = std::sqrt(std::max(0.0, disc));
  // The stable pair of roots; with k2 == 0 only k0 / qq is one.
  const double qq = -0.5 * (k1 + (k1 >= 0 ? sq : -sq));
  if (qq != 0) roots[nr++] = k0 / qq;
  if (k2 != 0) roots[nr++] = qq / k2;
  for (int i = 0; i < nr; ++i) {
    const double t = roots[i];
    if (!(t >= -kEdge && t <= 1 + kEdge)) continue;
    const double dx = e[0] + g[0] * t, dy = e[1] + g[1] * t;
    const double s =
        std::fabs(dx) >= std::fabs(dy) ? (h[0] - f[0] * t) / dx : (h[1] - f[1] * t) / dy;
    if (!(s >= -kEdge && s <= 1 + kEdge)) continue;
    *s_out = std::min(1.0, std::max(0.0, s));
    *t_out = std::min(1.0, std::max(0.0, t));
    return true;
  }
  return false;
}

// The quadrilateral with top-left corner (r, c) when it holds q: its corners
// and weights in *plan.
bool in_quad(const Swath::Impl &im, const Window &w, const double q[3], const double e1[3],
             const double e2[3], size_t r, size_t c, Plan *plan) {
  if (r + 1 >= im.lines || c + 1 >= im.pixels) return false;
  const size_t a = r * im.pixels + c;
  const size_t corner[4] = {a, a + 1, a + im.pixels + 1, a + im.pixels};
  double p[4][2];
  for (int i = 0; i < 4; ++i) {
    if (!im.has(corner[i]) || !im.in_window(static_cast<uint32_t>(corner[i]), w)) return false;
    const auto v = im.at(corner[i]);
    const double d = v[0] * q[0] + v[1] * q[1] + v[2] * q[2];
    if (d < 0.5) return false;  // a corner more than 60 degrees away
    p[i][0] = (v[0] * e1[0] + v[1] * e1[1] + v[2] * e1[2]) / d;
    p[i][1] = (v[0] * e2[0] + v[1] * e2[1] + v[2] * e2[2]) / d;
  }
  double s, t;
  if (!inverse_bilinear(p, &s, &t)) return false;
  const double wt[4] = {(1 - s) * (1 - t), s * (1 - t), s * t, (1 - s) * t};
  plan->n = 4;
  for (int i = 0; i < 4; ++i) {
    plan->cell[i] = static_cast<uint32_t>(corner[i]);
    plan->w[i] = wt[i];
  }
  return true;
}

// The quadrilaterals that have one of the hits as a corner, nearest hit
// first; the first that holds q makes the plan.
bool find_quad(const Swath::Impl &im, const Window &w, const double q[3], const Hit *hits,
               size_t nh, Plan *plan) {
  double e1[3], e2[3];
  tangent_basis(q, e1, e2);
  for (size_t h = 0; h < nh; ++h) {
    const size_t r = hits[h].cell / im.pixels, c = hits[h].cell % im.pixels;
    for (int dr = -1; dr <= 0; ++dr) {
      for (int dc = -1; dc <= 0; ++dc) {
        if ((dr < 0 && r == 0) || (dc < 0 && c == 0)) continue;
        if (in_quad(im, w, q, e1, e2, r + dr, c + dc, plan)) return true;
      }
    }
  }
  return false;
}

// Locates position i: its plan, or its status when it needs no cell.
void locate(const Located &L, size_t i, double lat, double lon, Plan *plan, unsigned char *st,
            const Report &rep, Scratch *sc) {
  const Swath::Impl &im = L.im;
  plan->n = 0;
  *st = BW_OUTSIDE;
  if (rep.distance) rep.distance[i] = kNaN;
  if (rep.time) rep.time[i] = kNaN;
  if (rep.line) rep.line[i] = SIZE_MAX;
  if (rep.pixel) rep.pixel[i] = SIZE_MAX;
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90) return;
  Window w;
  if (L.opt.max_gap > 0) {
    if (!std::isfinite(L.opt.time[i])) return;
    w = {true, L.opt.time[i], L.opt.max_gap / im.unit_seconds};
  }
  double q[3];
  unit_vector(lat, lon, q);
  Hit hits[4];
  const size_t k = L.opt.method == BW_BILINEAR ? 4 : 1;
  const size_t nh = im.nearest_k(q, w, L.limit, k, hits, sc);
  if (nh == 0) return;
  if (L.opt.radius == 0) {
    const double r = im.own_radius(hits[0].cell);
    if (hits[0].d2 > std::nextafter(r * r, 5.0)) return;
  }
  *st = BW_OK;
  if (rep.distance) rep.distance[i] = metres_of_chord(std::sqrt(hits[0].d2));
  if (rep.time) rep.time[i] = im.cell_time(hits[0].cell);
  if (rep.line) rep.line[i] = hits[0].cell / im.pixels;
  if (rep.pixel) rep.pixel[i] = hits[0].cell % im.pixels;
  if (k == 4 && find_quad(im, w, q, hits, nh, plan)) return;
  plan->n = 1;
  plan->cell[0] = hits[0].cell;
  plan->w[0] = 1;
}

// The cells a chunk's plans need, as a bit per cell with a running count
// per word, so that a cell's place in the fetched list is found at once.
class CellSet {
 public:
  explicit CellSet(size_t cells) : bits_((cells + 63) / 64), rank_(bits_.size()) {}
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }
  void add(uint32_t c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
  // Ranks the cells and lists them ascending.
  void finish(std::vector<uint64_t> *list) {
    list->clear();
    uint32_t n = 0;
    for (size_t k = 0; k < bits_.size(); ++k) {
      rank_[k] = n;
      for (uint64_t b = bits_[k]; b != 0; b &= b - 1) {
        list->push_back(k * 64 + static_cast<uint64_t>(__builtin_ctzll(b)));
        ++n;
      }
    }
  }
  size_t place(uint32_t c) const {
    const uint64_t below = bits_[c >> 6] & ((uint64_t{1} << (c & 63)) - 1);
    return rank_[c >> 6] + static_cast<size_t>(__builtin_popcountll(below));
  }

 private:
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> rank_;
};

// The value of a plan from the fetched values (the regular path's rules).
void evaluate(const Plan &p, const CellSet &set, const std::vector<double> &vals, double *value,
              unsigned char *st) {
  double sum = 0, wsum = 0;
  bool missing = false;
  for (int c = 0; c < p.n; ++c) {
    if (p.w[c] == 0) continue;
    const double v = vals[set.place(p.cell[c])];
    if (std::isnan(v)) {
      missing = true;
      continue;
    }
    sum += p.w[c] * v;
    wsum += p.w[c];
  }
  if (wsum == 0 || (missing && wsum < 0.5)) {
    *value = kNaN;
    *st = BW_NODATA;
    return;
  }
  *value = missing ? sum / wsum : sum;
  *st = BW_OK;
}

// Spreads the 13 low bits of v to the even bits of the result.
uint32_t spread(uint32_t v) {
  v &= 0x1fff;
  v = (v | (v << 8)) & 0x00ff00ff;
  v = (v | (v << 4)) & 0x0f0f0f0f;
  v = (v | (v << 2)) & 0x33333333;
  v = (v | (v << 1)) & 0x55555555;
  return v;
}

// Positions [b, b + m) in an order that keeps neighbours together, so that
// consecutive searches find their cells in the tile of the last answer and
// walk the same parts of memory: the Morton order of latitude and
// longitude in steps of 1/8192 of their ranges (2.4 km of latitude), by a
// radix sort of two passes of 13 bits.
void spatial_order(const double *lat, const double *lon, size_t b, size_t m, int threads,
                   std::vector<uint32_t> *order) {
  constexpr uint32_t kSide = 8192;
  std::vector<uint32_t> key(m), tmp(m), count(kSide + 1);
  parallel_for(m, threads, 16384, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const double a = lat[b + i], o = lon[b + i];
      uint32_t k = 0;
      if (std::isfinite(a) && std::isfinite(o) && std::fabs(a) <= 90) {
        double x = std::fmod(o, 360.0);
        if (x < 0) x += 360.0;
        const auto r = std::min(kSide - 1, static_cast<uint32_t>((a + 90) / 180 * kSide));
        const auto c = std::min(kSide - 1, static_cast<uint32_t>(x / 360 * kSide));
        k = spread(r) << 1 | spread(c);
      }
      key[i] = k;
    }
  });
  order->resize(m);
  for (size_t i = 0; i < m; ++i) tmp[i] = static_cast<uint32_t>(i);
  for (int shift : {0, 13}) {
    std::fill(count.begin(), count.end(), 0);
    for (size_t i = 0; i < m; ++i) count[((key[tmp[i]] >> shift) & (kSide - 1)) + 1]++;
    for (size_t d = 1; d <= kSide; ++d) count[d] += count[d - 1];
    for (size_t i = 0; i < m; ++i) (*order)[count[(key[tmp[i]] >> shift) & (kSide - 1)]++] = tmp[i];
    tmp.swap(*order);
  }
  order->swap(tmp);
}

int check(const Swath::Impl &im, const SampleOptions &opt, size_t n, const double *lat,
          const double *lon, CellSource *src, double *value, std::string *why) {
  if (opt.method != BW_NEAREST && opt.method != BW_BILINEAR) {
    *why = "unknown method";
    return BW_EARG;
  }
  if (!(opt.radius >= 0) || std::isinf(opt.radius)) {
    *why = "the radius of influence must be a length in metres (0 or more)";
    return BW_EARG;
  }
  if (!(opt.max_gap >= 0) || std::isinf(opt.max_gap)) {
    *why = "the match-up window must be a number of seconds (0 or more)";
    return BW_EARG;
  }
  if (n > 0 && (lat == nullptr || lon == nullptr || value == nullptr || src == nullptr)) {
    *why = "null positions, values or source";
    return BW_EARG;
  }
  if (!im.tree) {
    *why = "no positions loaded";
    return BW_EARG;
  }
  if (opt.max_gap > 0 && (im.time.empty() || opt.time == nullptr)) {
    *why = im.time.empty() ? "a match-up window needs pixel times, and the swath has none"
                           : "a match-up window needs the positions' times";
    return BW_ETIME;
  }
  return 0;
}

}  // namespace

int Swath::sample(const SampleOptions &opt, size_t n, const double *lat, const double *lon,
                  CellSource *src, double *value, unsigned char *status, const Report &report,
                  std::string *why) const {
  const Impl &im = *impl_;
  if (int rc = check(im, opt, n, lat, lon, src, value, why)) return rc;
  try {
    // Without a radius of its own, a search reaches as far as the largest
    // default radius any pixel has.
    const double reach = opt.radius > 0 ? opt.radius : 1.5 * im.max_spacing * (1 + 1e-9);
    const Located L{im, opt, std::max(chord_of(reach), 1e-300)};
    const int threads = opt.threads > 0 ? opt.threads : default_threads();
    std::vector<Plan> plans(std::min(n, kChunk));
    std::vector<unsigned char> st(plans.size());
    CellSet set(im.lines * im.pixels);
    std::vector<uint64_t> list;
    std::vector<double> vals;
    std::vector<uint32_t> order;
    for (size_t b = 0; b < n; b += kChunk) {
      const size_t m = std::min(kChunk, n - b);
      std::atomic<bool> failed{false};
      spatial_order(lat, lon, b, m, threads, &order);  // plans[j] is position b + order[j]
      parallel_for(m, threads, 4096, [&](size_t j0, size_t j1) {
        try {
          // The positions of a stretch gathered first: the reads out of
          // order overlap there, not in the searches' chain of loads.
          double la[256], lo[256];
          Scratch sc;
          for (size_t s0 = j0; s0 < j1; s0 += 256) {
            const size_t s1 = std::min(j1, s0 + 256);
            for (size_t j = s0; j < s1; ++j) {
              la[j - s0] = lat[b + order[j]];
              lo[j - s0] = lon[b + order[j]];
            }
            for (size_t j = s0; j < s1; ++j) {
              locate(L, b + order[j], la[j - s0], lo[j - s0], &plans[j], &st[j], report, &sc);
            }
          }
        } catch (...) {
          failed = true;
        }
      });
      if (failed) throw std::bad_alloc();
      set.clear();
      for (size_t i = 0; i < m; ++i) {
        for (int c = 0; c < plans[i].n; ++c) {
          if (plans[i].w[c] != 0) set.add(plans[i].cell[c]);
        }
      }
      set.finish(&list);
      vals.assign(list.size(), kNaN);
      if (!list.empty()) {
        if (int rc = src->fetch(list.size(), list.data(), vals.data(), why)) return rc;
      }
      parallel_for(m, threads, 16384, [&](size_t j0, size_t j1) {
        for (size_t j = j0; j < j1; ++j) {
          unsigned char s = st[j];
          double v = kNaN;
          if (plans[j].n > 0) evaluate(plans[j], set, vals, &v, &s);
          value[b + order[j]] = v;
          if (status) status[b + order[j]] = s;
        }
      });
    }
    return 0;
  } catch (const std::bad_alloc &) {
    *why = "out of memory sampling the swath";
    return BW_ENOMEM;
  }
}

}  // namespace swath
}  // namespace bw
