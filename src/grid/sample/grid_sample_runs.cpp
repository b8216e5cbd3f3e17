/*
 * Turns runs of positions into stored indices, interpolation pairs or block offsets, by handing
 * whole registers of positions to a kernel and the rest to scalar helpers. The kernels come from
 * one lanes header, included once per instruction set against that namespace's V, and they call
 * the same scalar helpers for longitudes they leave out. Each kernel returns how many positions it
 * took, and the closing loop continues from there. The width is chosen per call from the processor
 * and a shared limit. Callers consult runs_take or cells_take first, since the run functions do
 * not check sizes themselves.
 */
#include "grid_sample_runs.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BW_RUNS_X86 1
#endif

namespace bw {
namespace sample {

namespace {

// Shared by all threads; 0 means no limit.
std::atomic<int> width_limit{0};

// One position as nearest_of and linear_pair give it: the tail of a run,
// the longitudes outside the first turn (or not finite), and every
// position where the machine has no lanes.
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
  // linear_pair runs only on a fraction that was found; otherwise the zeros set above stand as the
  // answer.
  if (*ok) linear_pair(ax, g, &a0, &a1, t);
  *i0 = *ok ? static_cast<uint32_t>(ax.stored(a0)) : 0;
  *i1 = *ok ? static_cast<uint32_t>(ax.stored(a1)) : 0;
}

// One position's offset in the block, as nearest_cells gives it.
inline void nearest_cell(const CellRuns &c, double lat, double lon, uint32_t *at,
                         unsigned char *ok) {
  uint32_t r, k;
  unsigned char okr, okc;
  // Both axes must succeed before r and k are used. With r0 = 10, c0 = 20 and nc = 5, stored row
  // 12 and column 23 give 2 * 5 + 3 = 13.
  nearest_one(*c.lat, lat, &r, &okr);
  nearest_one(*c.lon, lon, &k, &okc);
  *ok = okr & okc;
  *at = *ok ? static_cast<uint32_t>((r - c.r0) * c.nc + (k - c.c0)) : 0;
}

}  // namespace

#if defined(BW_RUNS_X86)

// Two positions to an instruction: SSE2, which every x86-64 machine has.
namespace sse2 {
namespace {
// The operations the lanes header is written in; both versions of V must offer the same set with
// the same meaning.
struct V {
  using R = __m128d;
  static constexpr int kWidth = 2;
  static R set1(double x) { return _mm_set1_pd(x); }
  static R load(const double *p) { return _mm_loadu_pd(p); }
  static void store(double *p, R a) { _mm_storeu_pd(p, a); }
  static R add(R a, R b) { return _mm_add_pd(a, b); }
  static R sub(R a, R b) { return _mm_sub_pd(a, b); }
  static R mul(R a, R b) { return _mm_mul_pd(a, b); }
  static R div(R a, R b) { return _mm_div_pd(a, b); }
  static R and_(R a, R b) { return _mm_and_pd(a, b); }
  // Complements the first operand, not the second: (not a) and b. The argument order in the
  // kernels depends on it.
  static R andnot(R a, R b) { return _mm_andnot_pd(a, b); }
  static R or_(R a, R b) { return _mm_or_pd(a, b); }
  static R ge(R a, R b) { return _mm_cmpge_pd(a, b); }
  static R gt(R a, R b) { return _mm_cmpgt_pd(a, b); }
  static R le(R a, R b) { return _mm_cmple_pd(a, b); }
  static R lt(R a, R b) { return _mm_cmplt_pd(a, b); }
  static R eq(R a, R b) { return _mm_cmpeq_pd(a, b); }
  static R min(R a, R b) { return _mm_min_pd(a, b); }
  static R max(R a, R b) { return _mm_max_pd(a, b); }
  // Rounds toward zero through 32-bit integers, so -0.3 gives 0; floor_lanes then subtracts 1 to
  // reach -1.
  static R trunc(R a) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a)); }
  static int mask(R a) { return _mm_movemask_pd(a); }
  // Writes exactly two 32-bit indices, so the last register of a run does not store past its end.
  // The conversion is signed, hence values must stay below 2^31.
  static void store_index(uint32_t *to, R a) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_cvttpd_epi32(a));
  }
};
using R = V::R;
#include "grid_sample_runs_lanes.h"
}  // namespace
}  // namespace sse2

// Four positions to an instruction, on machines with AVX (checked when
// first used).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
namespace avx {
namespace {
// Compiled for AVX, so nothing here may run until lanes() has returned 4.
struct V {
  using R = __m256d;
  static constexpr int kWidth = 4;
  static R set1(double x) { return _mm256_set1_pd(x); }
  static R load(const double *p) { return _mm256_loadu_pd(p); }
  static void store(double *p, R a) { _mm256_storeu_pd(p, a); }
  static R add(R a, R b) { return _mm256_add_pd(a, b); }
  static R sub(R a, R b) { return _mm256_sub_pd(a, b); }
  static R mul(R a, R b) { return _mm256_mul_pd(a, b); }
  static R div(R a, R b) { return _mm256_div_pd(a, b); }
  static R and_(R a, R b) { return _mm256_and_pd(a, b); }
  static R andnot(R a, R b) { return _mm256_andnot_pd(a, b); }
  static R or_(R a, R b) { return _mm256_or_pd(a, b); }
  // Ordered comparisons are false for NaN, as the SSE2 ones are, so a NaN latitude falls outside
  // the extent and its lane is cleared.
  static R ge(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  static R gt(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static R le(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  static R lt(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static R eq(R a, R b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  static R min(R a, R b) { return _mm256_min_pd(a, b); }
  static R max(R a, R b) { return _mm256_max_pd(a, b); }
  static R trunc(R a) { return _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(a)); }
  static int mask(R a) { return _mm256_movemask_pd(a); }
  static void store_index(uint32_t *to, R a) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm256_cvttpd_epi32(a));
  }
};
using R = V::R;
#include "grid_sample_runs_lanes.h"
}  // namespace
}  // namespace avx
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {
// Positions the machine's lanes take at a time, within the limit set.
int lanes() {
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool has_avx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  // Relaxed order is enough because no other data is published through the limit.
  const int limit = width_limit.load(std::memory_order_relaxed);
  const int widest = has_avx ? 4 : 2;
  return limit == 0 ? widest : std::min(limit, widest);
}
}  // namespace

#endif

void runs_limit_width(int w) { width_limit.store(w, std::memory_order_relaxed); }

bool runs_take(const Axis &ax) { return ax.m >= 1 && ax.m < (size_t{1} << 30); }

void nearest_run(const Axis &ax, const double *p, size_t m, uint32_t *idx, unsigned char *ok) {
  size_t j = 0;
#if defined(BW_RUNS_X86)
  // The kernels derive places from lo and astep, which suits only regular axes. A width of 1
  // matches neither kernel and leaves the whole run to the loop below.
  const int w = ax.regular && ax.m >= 2 ? lanes() : 1;
  if (w == 4)
    j = avx::nearest_kind(ax, p, m, idx, ok);
  else if (w == 2)
    j = sse2::nearest_kind(ax, p, m, idx, ok);
#endif
  // With 11 positions, the four-lane kernel takes 8 and this loop does 3; the two-lane one takes
  // 10 and leaves 1.
  for (; j < m; j++) nearest_one(ax, p[j], &idx[j], &ok[j]);
}

bool cells_take(const CellRuns &c) {
  // The block bound keeps the largest offset, nr * nc - 1, within the signed 32-bit conversion of
  // store_index.
  return c.lat->regular && c.lon->regular && c.lat->m >= 2 && c.lon->m >= 2 && runs_take(*c.lat) &&
         runs_take(*c.lon) && c.nr * c.nc < (size_t{1} << 31);
}

void nearest_cells(const CellRuns &c, const double *lat, const double *lon, size_t m, uint32_t *at,
                   unsigned char *ok) {
  size_t j = 0;
#if defined(BW_RUNS_X86)
  // No test of the axes here: cells_take must already have accepted the block.
  const int w = lanes();
  if (w == 4)
    j = avx::cell_kind(c, lat, lon, m, at, ok);
  else if (w == 2)
    j = sse2::cell_kind(c, lat, lon, m, at, ok);
#endif
  for (; j < m; j++) nearest_cell(c, lat[j], lon[j], &at[j], &ok[j]);
}

void linear_run(const Axis &ax, const double *p, size_t m, uint32_t *i0, uint32_t *i1, double *t,
                unsigned char *ok) {
  size_t j = 0;
#if defined(BW_RUNS_X86)
  const int w = ax.regular && ax.m >= 2 ? lanes() : 1;
  if (w == 4)
    j = avx::linear_kind(ax, p, m, i0, i1, t, ok);
  else if (w == 2)
    j = sse2::linear_kind(ax, p, m, i0, i1, t, ok);
#endif
  for (; j < m; j++) linear_one(ax, p[j], &i0[j], &i1[j], &t[j], &ok[j]);
}

}  // namespace sample
}  // namespace bw
