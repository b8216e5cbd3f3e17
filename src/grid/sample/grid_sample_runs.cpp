#include "grid_sample_runs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bw {
namespace sample {

namespace {

// One position as nearest_of and linear_pair give it: the tail of a run,
// and the longitudes outside the first turn (or not finite).
inline void nearest_one(const Axis &ax, double p, uint32_t *idx, unsigned char *ok) {
  size_t a = 0;
  *ok = nearest_of(ax, p, &a) ? 1 : 0;
  *idx = *ok ? static_cast<uint32_t>(ax.stored(a)) : 0;
}

inline void linear_one(const Axis &ax, double p, uint32_t *i0, uint32_t *i1, double *t,
                       unsigned char *ok) {
  double g = 0;
  *ok = fraction(ax, p, &g) ? 1 : 0;
  size_t a0 = 0, a1 = 0;
  *t = 0;
  if (*ok) linear_pair(ax, g, &a0, &a1, t);
  *i0 = *ok ? static_cast<uint32_t>(ax.stored(a0)) : 0;
  *i1 = *ok ? static_cast<uint32_t>(ax.stored(a1)) : 0;
}

#if defined(__SSE2__)

// An axis' constants, two to a register.
struct Lanes {
  __m128d lo, step, lo_edge, hi_edge, turn_end, m, m1, one, half, zero;
  bool lon, periodic, descending;
  explicit Lanes(const Axis &ax)
      : lo(_mm_set1_pd(ax.lo)),
        step(_mm_set1_pd(ax.astep)),
        lo_edge(_mm_set1_pd(ax.lo_edge)),
        hi_edge(_mm_set1_pd(ax.hi_edge)),
        turn_end(_mm_set1_pd(ax.lo_edge + 360.0)),
        m(_mm_set1_pd(static_cast<double>(ax.m))),
        m1(_mm_set1_pd(static_cast<double>(ax.m - 1))),
        one(_mm_set1_pd(1.0)),
        half(_mm_set1_pd(0.5)),
        zero(_mm_setzero_pd()),
        lon(ax.is_lon),
        periodic(ax.periodic),
        descending(ax.descending) {}
};

inline __m128d pick(__m128d mask, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// floor_small of fractions below 2^31 in magnitude: a truncation and a
// compare.
inline __m128d floor_lanes(const Lanes &k, __m128d g) {
  const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(g));
  return _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, g), k.one));
}

// The fractions of two positions as fraction() gives them for those within
// the first turn; *ok the lanes within the extent, *slow the longitudes
// that place() would move by whole turns (or that are not finite), whose
// fraction here is that of lo.
inline __m128d fraction_lanes(const Lanes &k, __m128d p, __m128d *ok, __m128d *slow) {
  if (k.lon) {
    const __m128d in = _mm_and_pd(_mm_cmpge_pd(p, k.lo_edge), _mm_cmplt_pd(p, k.turn_end));
    *ok = k.periodic ? in : _mm_and_pd(in, _mm_cmple_pd(p, k.hi_edge));
    *slow = _mm_andnot_pd(in, _mm_castsi128_pd(_mm_set1_epi32(-1)));
  } else {
    *ok = _mm_and_pd(_mm_cmpge_pd(p, k.lo_edge), _mm_cmple_pd(p, k.hi_edge));
    *slow = k.zero;
  }
  return _mm_div_pd(_mm_sub_pd(pick(*ok, p, k.lo), k.lo), k.step);
}

inline __m128d stored_lanes(const Lanes &k, __m128d a) {
  return k.descending ? _mm_sub_pd(k.m1, a) : a;
}

inline void store_index(uint32_t *to, __m128d a) {
  _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_cvttpd_epi32(a));
}

#endif

}  // namespace

bool runs_take(const Axis &ax) { return ax.regular && ax.m >= 2 && ax.m < (size_t{1} << 30); }

void nearest_run(const Axis &ax, const double *p, size_t m, uint32_t *idx, unsigned char *ok) {
  size_t j = 0;
#if defined(__SSE2__)
  const Lanes k(ax);
  for (; j + 2 <= m; j += 2) {
    __m128d in, slow;
    const __m128d g = fraction_lanes(k, _mm_loadu_pd(p + j), &in, &slow);
    const __m128d f = floor_lanes(k, g);
    __m128d a = _mm_add_pd(f, _mm_and_pd(_mm_cmpge_pd(_mm_sub_pd(g, f), k.half), k.one));
    if (k.periodic) {
      a = _mm_add_pd(a, _mm_and_pd(_mm_cmplt_pd(a, k.zero), k.m));
      a = _mm_sub_pd(a, _mm_and_pd(_mm_cmpge_pd(a, k.m), k.m));
    } else {
      a = _mm_min_pd(_mm_max_pd(a, k.zero), k.m1);
    }
    a = _mm_and_pd(in, stored_lanes(k, a));
    store_index(idx + j, a);
    const int bits = _mm_movemask_pd(in);
    ok[j] = static_cast<unsigned char>(bits & 1);
    ok[j + 1] = static_cast<unsigned char>(bits >> 1);
    const int moved = _mm_movemask_pd(slow);
    if (moved & 1) nearest_one(ax, p[j], &idx[j], &ok[j]);
    if (moved & 2) nearest_one(ax, p[j + 1], &idx[j + 1], &ok[j + 1]);
  }
#endif
  for (; j < m; j++) nearest_one(ax, p[j], &idx[j], &ok[j]);
}

void linear_run(const Axis &ax, const double *p, size_t m, uint32_t *i0, uint32_t *i1, double *t,
                unsigned char *ok) {
  size_t j = 0;
#if defined(__SSE2__)
  const Lanes k(ax);
  for (; j + 2 <= m; j += 2) {
    __m128d in, slow;
    const __m128d g = fraction_lanes(k, _mm_loadu_pd(p + j), &in, &slow);
    __m128d f = floor_lanes(k, g);
    __m128d w = _mm_sub_pd(g, f), a0, a1;
    if (k.periodic) {
      f = _mm_add_pd(f, _mm_and_pd(_mm_cmplt_pd(f, k.zero), k.m));
      a0 = _mm_sub_pd(f, _mm_and_pd(_mm_cmpge_pd(f, k.m), k.m));
      a1 = _mm_add_pd(a0, k.one);
      a1 = _mm_andnot_pd(_mm_cmpeq_pd(a1, k.m), a1);
    } else {
      // Below the first centre both are 0, from the last centre on both
      // are m - 1, the weight 0 in either case.
      const __m128d low = _mm_cmple_pd(g, k.zero);
      const __m128d high = _mm_andnot_pd(low, _mm_cmpge_pd(g, k.m1));
      const __m128d edge = _mm_or_pd(low, high);
      a0 = pick(edge, _mm_and_pd(high, k.m1), f);
      a1 = pick(edge, _mm_and_pd(high, k.m1), _mm_add_pd(f, k.one));
      w = _mm_andnot_pd(edge, w);
    }
    store_index(i0 + j, _mm_and_pd(in, stored_lanes(k, a0)));
    store_index(i1 + j, _mm_and_pd(in, stored_lanes(k, a1)));
    _mm_storeu_pd(t + j, _mm_and_pd(in, w));
    const int bits = _mm_movemask_pd(in);
    ok[j] = static_cast<unsigned char>(bits & 1);
    ok[j + 1] = static_cast<unsigned char>(bits >> 1);
    const int moved = _mm_movemask_pd(slow);
    if (moved & 1) linear_one(ax, p[j], &i0[j], &i1[j], &t[j], &ok[j]);
    if (moved & 2) linear_one(ax, p[j + 1], &i0[j + 1], &i1[j + 1], &t[j + 1], &ok[j + 1]);
  }
#endif
  for (; j < m; j++) linear_one(ax, p[j], &i0[j], &i1[j], &t[j], &ok[j]);
}

}  // namespace sample
}  // namespace bw
