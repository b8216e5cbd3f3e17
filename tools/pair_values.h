// The values of the plain record lines that the window reading found (see
// pair_run.h), several lines at a time: each field's digits before and
// after its point joined by multiply-adds into two integers, then
// whole * 10^places + places, exact below 2^53, and one correctly rounded
// division by 10^places with the field's sign, which is the double
// std::from_chars gives. 2 lines to an instruction with SSE2, 4 with AVX2,
// 8 with AVX-512BW.
#ifndef BRINDLEWICK_TOOLS_PAIR_VALUES_H
#define BRINDLEWICK_TOOLS_PAIR_VALUES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decimal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BW_PAIR_RUN_X86 1
#endif

namespace bwcli {

// The ways the vectors are made, the plainest first.
enum class PairIsa { None, Sse2, Avx2, Avx512 };

// The most lines a window may hold that all have the form ("1.5 2.5\n" is
// the shortest): the room a window's lines need in the output.
constexpr size_t kPairWindowLines = 8;

namespace pair_detail {

// The digit groups of a chunk of lines: the word of 8 bytes that ends with
// each group (its digits in the top bytes), the shape of each line (the
// offsets in its window of its first point, the byte after its first
// field, its second point and the byte after its second field in bytes 0
// to 3; its start and the signs of its fields, 0 or 1, in bytes 4 to 6),
// and the first line of its window. Room for a chunk and a window beyond it.
// A chunk is small: a count found wrong there leaves the rest of it
// unread, work done for nothing.
constexpr size_t kPairChunk = 32;
struct PairGroups {
  static constexpr size_t kRoom = kPairChunk + kPairWindowLines;
  alignas(64) uint64_t whole1[kRoom], frac1[kRoom], whole2[kRoom], frac2[kRoom], shape[kRoom];
  uint8_t window[kRoom];
};

// The counts of digits of the groups of a shape (s) in bytes 0 to 3, whole
// and places of the first field, then of the second: each offset less the
// one where its group starts. Each is 1 to 8 in a line of the form (a count
// below 1 may borrow from the next byte, whose count is then wrong too, but
// the lowest wrong count is always out of that range).
inline uint64_t shape_counts(uint64_t s) {
  const uint64_t ends = s & 0xFFFFFFFFu, start = (s >> 32) & 0xFF, neg1 = (s >> 40) & 1,
                 neg2 = (s >> 48) & 1;
  return (ends - ((ends << 8 | start) + 0x01010100u + neg1 + (neg2 << 16))) & 0xFFFFFFFFu;
}

// Where the lines read end, given the first line at which a count is out
// of its range (bad) and the first at which a value has too many digits
// (over), n for none, among n lines: a wrong count leaves every line of
// its window unread, as a point of one line may have been taken for
// another's.
inline size_t lines_read(const PairGroups &g, size_t bad, size_t over, size_t n) {
  bad = std::min(bad, n);
  over = std::min(over, n);
  return bad < n && bad <= over ? g.window[bad] : over;
}

constexpr double kTwo53 = 9007199254740992.0;

// The values of lines i to n of g into first and second; returns the
// first line not read (n when all are, see lines_read): nothing is stored
// for it or after it. Lanes past n read the zeros there and store nothing.
inline size_t pair_values_sse2(const PairGroups &g, size_t i, size_t n, double *first,
                               double *second) {
#if defined(__SSE2__)
  using decimal_detail::kSignedPow10;
  using decimal_detail::top_digit_values;
  auto fours = [](__m128i v) {
    const __m128i tens =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10));
    return _mm_madd_epi16(_mm_add_epi16(tens, _mm_srli_epi16(v, 8)), _mm_set1_epi32(100 | 1 << 16));
  };
  const __m128i join = _mm_set1_epi32(10000 | 1 << 16);
  const __m128d abs = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)), limit = _mm_set1_pd(kTwo53);
  for (; i < n; i += 2) {
    const uint64_t c0 = shape_counts(g.shape[i]), c1 = shape_counts(g.shape[i + 1]);
    // The groups of lines i and i + 1, only their digits kept.
    auto digits = [&](const uint64_t *w, unsigned at) {
      return _mm_set_epi64x(static_cast<long long>(top_digit_values(w[i + 1], (c1 >> at) & 0xFF)),
                            static_cast<long long>(top_digit_values(w[i], (c0 >> at) & 0xFF)));
    };
    auto divisor = [&](size_t j, uint64_t c, unsigned at, unsigned neg) {
      return kSignedPow10[((g.shape[j] >> neg) & 1) << 4 | ((c >> at) & 15)];
    };
    // [whole i, whole i + 1, places i, places i + 1] as 32-bit integers.
    const __m128i v1 = _mm_madd_epi16(
        _mm_packs_epi32(fours(digits(g.whole1, 0)), fours(digits(g.frac1, 8))), join);
    const __m128i v2 = _mm_madd_epi16(
        _mm_packs_epi32(fours(digits(g.whole2, 16)), fours(digits(g.frac2, 24))), join);
    const __m128d d1 = _mm_set_pd(divisor(i + 1, c1, 8, 40), divisor(i, c0, 8, 40));
    const __m128d d2 = _mm_set_pd(divisor(i + 1, c1, 24, 48), divisor(i, c0, 24, 48));
    const __m128d m1 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v1), _mm_and_pd(d1, abs)),
                                  _mm_cvtepi32_pd(_mm_unpackhi_epi64(v1, v1)));
    const __m128d m2 = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v2), _mm_and_pd(d2, abs)),
                                  _mm_cvtepi32_pd(_mm_unpackhi_epi64(v2, v2)));
    const unsigned over = static_cast<unsigned>(
        _mm_movemask_pd(_mm_or_pd(_mm_cmpge_pd(m1, limit), _mm_cmpge_pd(m2, limit))));
    const unsigned bad =
        (((c0 - 0x01010101u) & 0xF8F8F8F8u) != 0) | (((c1 - 0x01010101u) & 0xF8F8F8F8u) != 0) << 1;
    const __m128d a = _mm_div_pd(m1, d1), b = _mm_div_pd(m2, d2);
    if (((over | bad) & 3) == 0 && i + 2 <= n) {
      _mm_storeu_pd(first + i, a);
      _mm_storeu_pd(second + i, b);
      continue;
    }
    const size_t o = i + (over & 1 ? 0 : over & 2 ? 1 : 2), w = i + (bad & 1 ? 0 : bad & 2 ? 1 : 2);
    const size_t end = lines_read(g, w, o, n);
    if (end > i) {
      _mm_storel_pd(first + i, a);
      _mm_storel_pd(second + i, b);
    }
    if (end > i + 1) {
      _mm_storeh_pd(first + i + 1, a);
      _mm_storeh_pd(second + i + 1, b);
    }
    if (end < i + 2) return end;
  }
  return n;
#else
  (void)g, (void)first, (void)second;
  return i < n ? i : n;
#endif
}

#if defined(BW_PAIR_RUN_X86)

// 4 lines at a time: the counts of their groups, each a byte of count.
__attribute__((target("avx2"))) inline __m256i shape_counts_avx2(__m256i s) {
  const __m256i ends = _mm256_and_si256(s, _mm256_set1_epi64x(0xFFFFFFFF));
  const __m256i start = _mm256_and_si256(_mm256_srli_epi64(s, 32), _mm256_set1_epi64x(0xFF));
  const __m256i neg1 = _mm256_and_si256(_mm256_srli_epi64(s, 40), _mm256_set1_epi64x(1));
  const __m256i neg2 = _mm256_and_si256(_mm256_srli_epi64(s, 32), _mm256_set1_epi64x(1 << 16));
  const __m256i from =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_or_si256(_mm256_slli_epi64(ends, 8), start),
                                        _mm256_set1_epi64x(0x01010100)),
                       _mm256_add_epi64(neg1, neg2));
  return _mm256_and_si256(_mm256_sub_epi64(ends, from), _mm256_set1_epi64x(0xFFFFFFFF));
}

// The digits kept by a shift of all ones by 64 - 8 counts (a count of 0
// shifts by 64 and keeps nothing), digit pairs, fours and eights joined by
// multiply-adds, the eights moved to 32-bit lanes.
__attribute__((target("avx2"))) inline __m128i eights_avx2(const uint64_t *w, __m256i counts,
                                                           int at) {
  const __m256i count = _mm256_and_si256(_mm256_srli_epi64(counts, at), _mm256_set1_epi64x(0xFF));
  const __m256i keep =
      _mm256_sllv_epi64(_mm256_set1_epi64x(0x0F0F0F0F0F0F0F0F),
                        _mm256_sub_epi64(_mm256_set1_epi64x(64), _mm256_slli_epi64(count, 3)));
  const __m256i x = _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(w)), keep);
  const __m256i pairs = _mm256_maddubs_epi16(x, _mm256_set1_epi16(10 | 1 << 8));
  const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi32(100 | 1 << 16));
  const __m256i eights = _mm256_add_epi64(_mm256_mul_epu32(fours, _mm256_set1_epi64x(10000)),
                                          _mm256_srli_epi64(fours, 32));
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(eights, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// The divisors of 4 lines: 10^places with the field's sign.
__attribute__((target("avx2"))) inline __m256d divisors_avx2(__m256i shape, __m256i counts, int q,
                                                             int neg) {
  const __m256i places = _mm256_and_si256(_mm256_srli_epi64(counts, q), _mm256_set1_epi64x(15));
  const __m256i sign = _mm256_slli_epi64(_mm256_srli_epi64(shape, neg), 63);
  return _mm256_xor_pd(_mm256_i64gather_pd(decimal_detail::kSignedPow10, places, 8),
                       _mm256_castsi256_pd(sign));
}

// The lowest set lane of a mask, or lanes when none is set.
inline size_t first_lane(unsigned mask, unsigned lanes) {
  return mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : lanes;
}

__attribute__((target("avx2"))) inline size_t pair_values_avx2(const PairGroups &g, size_t i,
                                                               size_t n, double *first,
                                                               double *second) {
  const __m256d abs = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)),
                limit = _mm256_set1_pd(kTwo53);
  for (; i < n; i += 4) {
    const __m256i shape = _mm256_load_si256(reinterpret_cast<const __m256i *>(g.shape + i));
    const __m256i counts = shape_counts_avx2(shape);
    const __m256d d1 = divisors_avx2(shape, counts, 8, 40),
                  d2 = divisors_avx2(shape, counts, 24, 48);
    const __m256d m1 =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(eights_avx2(g.whole1 + i, counts, 0)),
                                    _mm256_and_pd(d1, abs)),
                      _mm256_cvtepi32_pd(eights_avx2(g.frac1 + i, counts, 8)));
    const __m256d m2 =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(eights_avx2(g.whole2 + i, counts, 16)),
                                    _mm256_and_pd(d2, abs)),
                      _mm256_cvtepi32_pd(eights_avx2(g.frac2 + i, counts, 24)));
    const unsigned over = static_cast<unsigned>(_mm256_movemask_pd(
        _mm256_or_pd(_mm256_cmp_pd(m1, limit, _CMP_GE_OQ), _mm256_cmp_pd(m2, limit, _CMP_GE_OQ))));
    // A count outside 1 to 8: a byte of count - 1 above 7.
    const __m256i out = _mm256_and_si256(_mm256_sub_epi8(counts, _mm256_set1_epi64x(0x01010101)),
                                         _mm256_set1_epi64x(0xF8F8F8F8));
    const unsigned bad = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(
                             _mm256_cmpeq_epi64(out, _mm256_setzero_si256())))) ^
                         15u;
    size_t end = i + 4;
    if ((over | bad) != 0 || end > n)
      end = lines_read(g, i + first_lane(bad, 4), i + first_lane(over, 4), n);
    // Only the lanes of lines that are read are stored.
    const __m256i lanes =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(end - std::min(end, i))),
                           _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256d a = _mm256_div_pd(m1, d1), b = _mm256_div_pd(m2, d2);
    if (end == i + 4) {
      _mm256_storeu_pd(first + i, a);
      _mm256_storeu_pd(second + i, b);
      continue;
    }
    _mm256_maskstore_pd(first + i, lanes, a);
    _mm256_maskstore_pd(second + i, lanes, b);
    if (end < i + 4) return end;
  }
  return n;
}

// 8 lines at a time (the zero-masking forms of the intrinsics need no
// undefined vector, which GCC 12 warns about).
__attribute__((target("avx512bw"))) inline __m512i srli_avx512(__m512i x, unsigned n) {
  return _mm512_maskz_srli_epi64(0xFF, x, n);
}

__attribute__((target("avx512bw"))) inline __m512i shape_counts_avx512(__m512i s) {
  const __m512i ends = _mm512_and_si512(s, _mm512_set1_epi64(0xFFFFFFFF));
  const __m512i start = _mm512_and_si512(srli_avx512(s, 32), _mm512_set1_epi64(0xFF));
  const __m512i neg1 = _mm512_and_si512(srli_avx512(s, 40), _mm512_set1_epi64(1));
  const __m512i neg2 = _mm512_and_si512(srli_avx512(s, 32), _mm512_set1_epi64(1 << 16));
  const __m512i from = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, ends, 8), start),
                       _mm512_set1_epi64(0x01010100)),
      _mm512_add_epi64(neg1, neg2));
  return _mm512_and_si512(_mm512_sub_epi64(ends, from), _mm512_set1_epi64(0xFFFFFFFF));
}

__attribute__((target("avx512bw"))) inline __m256i eights_avx512(const uint64_t *w, __m512i counts,
                                                                 unsigned at) {
  const __m512i count = _mm512_and_si512(srli_avx512(counts, at), _mm512_set1_epi64(0xFF));
  const __m512i keep = _mm512_maskz_sllv_epi64(
      0xFF, _mm512_set1_epi64(0x0F0F0F0F0F0F0F0F),
      _mm512_sub_epi64(_mm512_set1_epi64(64), _mm512_maskz_slli_epi64(0xFF, count, 3)));
  const __m512i x = _mm512_and_si512(_mm512_load_si512(w), keep);
  const __m512i pairs = _mm512_maddubs_epi16(x, _mm512_set1_epi16(10 | 1 << 8));
  const __m512i fours = _mm512_madd_epi16(pairs, _mm512_set1_epi32(100 | 1 << 16));
  return _mm512_maskz_cvtepi64_epi32(
      0xFF, _mm512_add_epi64(_mm512_maskz_mul_epu32(0xFF, fours, _mm512_set1_epi64(10000)),
                             srli_avx512(fours, 32)));
}

__attribute__((target("avx512bw"))) inline __m512d divisors_avx512(__m512i shape, __m512i counts,
                                                                   unsigned q, unsigned neg) {
  const __m512d low = _mm512_loadu_pd(decimal_detail::kSignedPow10),
                high = _mm512_loadu_pd(decimal_detail::kSignedPow10 + 8);
  const __m512i sign = _mm512_maskz_slli_epi64(0xFF, srli_avx512(shape, neg), 63);
  return _mm512_castsi512_pd(_mm512_xor_si512(
      _mm512_castpd_si512(_mm512_permutex2var_pd(low, srli_avx512(counts, q), high)), sign));
}

__attribute__((target("avx512bw"))) inline size_t pair_values_avx512(const PairGroups &g, size_t i,
                                                                     size_t n, double *first,
                                                                     double *second) {
  const __m512d limit = _mm512_set1_pd(kTwo53);
  for (; i < n; i += 8) {
    const __m512i shape = _mm512_load_si512(g.shape + i);
    const __m512i counts = shape_counts_avx512(shape);
    const __m512d d1 = divisors_avx512(shape, counts, 8, 40),
                  d2 = divisors_avx512(shape, counts, 24, 48);
    const __m512d m1 = _mm512_add_pd(
        _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, eights_avx512(g.whole1 + i, counts, 0)),
                      _mm512_abs_pd(d1)),
        _mm512_maskz_cvtepi32_pd(0xFF, eights_avx512(g.frac1 + i, counts, 8)));
    const __m512d m2 = _mm512_add_pd(
        _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, eights_avx512(g.whole2 + i, counts, 16)),
                      _mm512_abs_pd(d2)),
        _mm512_maskz_cvtepi32_pd(0xFF, eights_avx512(g.frac2 + i, counts, 24)));
    const unsigned over = static_cast<unsigned>(_mm512_cmp_pd_mask(m1, limit, _CMP_GE_OQ) |
                                                _mm512_cmp_pd_mask(m2, limit, _CMP_GE_OQ));
    // A count outside 1 to 8: a byte of count - 1 above 7.
    const unsigned bad = _mm512_test_epi64_mask(
        _mm512_sub_epi8(counts, _mm512_set1_epi64(0x01010101)), _mm512_set1_epi64(0xF8F8F8F8));
    size_t end = i + 8;
    if ((over | bad) != 0 || end > n)
      end = lines_read(g, i + first_lane(bad, 8), i + first_lane(over, 8), n);
    const __mmask8 lanes = static_cast<__mmask8>((1u << (end - std::min(end, i))) - 1);
    const __m512d a = _mm512_div_pd(m1, d1), b = _mm512_div_pd(m2, d2);
    if (end == i + 8) {
      _mm512_storeu_pd(first + i, a);
      _mm512_storeu_pd(second + i, b);
      continue;
    }
    _mm512_mask_storeu_pd(first + i, lanes, a);
    _mm512_mask_storeu_pd(second + i, lanes, b);
    if (end < i + 8) return end;
  }
  return n;
}

#endif

}  // namespace pair_detail
}  // namespace bwcli

#endif
