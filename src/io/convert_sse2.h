/* SSE2 kernels of the chunk reader's byte planes, for 4-byte elements; each
 * handles whole groups of 16 elements and returns how many it handled (the
 * scalar twins in convert.cpp do the rest). Internal. */
#ifndef BRINDLEWICK_CONVERT_SSE2_H
#define BRINDLEWICK_CONVERT_SSE2_H

#include <stddef.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bw {

#if defined(__SSE2__)
inline size_t unshuffle4_sse2(const unsigned char *b0, size_t total, size_t n, unsigned char *out) {
  const unsigned char *b1 = b0 + total, *b2 = b1 + total, *b3 = b2 + total;
  size_t i = 0;
  // Only full groups are loaded, so no load reaches past element n - 1 of a plane.
  for (; i + 16 <= n; i += 16) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b0 + i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b1 + i));
    const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b2 + i));
    const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b3 + i));
    // Interleaving bytes pairs planes 0 and 1, and planes 2 and 3; interleaving those pairs as
    // 16-bit units below gives b0 b1 b2 b3 for each element. The four stores hold elements 0 to 3,
    // 4 to 7, 8 to 11 and 12 to 15 of the group.
    const __m128i lo01 = _mm_unpacklo_epi8(x0, x1), hi01 = _mm_unpackhi_epi8(x0, x1);
    const __m128i lo23 = _mm_unpacklo_epi8(x2, x3), hi23 = _mm_unpackhi_epi8(x2, x3);
    __m128i *o = reinterpret_cast<__m128i *>(out + 4 * i);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(lo01, lo23));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo01, lo23));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi01, hi23));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi01, hi23));
  }
  return i;
}

inline size_t scatter_plane4_sse2(const unsigned char *from, size_t m, unsigned char *to,
                                  size_t b) {
  const __m128i zero = _mm_setzero_si128(), shift = _mm_cvtsi32_si128(static_cast<int>(8 * b));
  // On little-endian x86, byte b in memory is bits 8b to 8b + 7 of the lane: b = 2 gives a shift
  // of 16 and the mask 0x00ff0000.
  const __m128i ours = _mm_sll_epi32(_mm_set1_epi32(0xff), shift);
  size_t i = 0;
  for (; i + 16 <= m; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
    const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
    const __m128i wide[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                             _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    for (int q = 0; q < 4; q++) {
      // wide[q] holds elements i + 4q to i + 4q + 3, one per 32-bit lane; i = 16 and q = 1 write
      // at to + 80.
      __m128i *at = reinterpret_cast<__m128i *>(to + 4 * (i + 4 * static_cast<size_t>(q)));
      // The other three bytes are read and written back, so two threads must not fill different
      // planes of the same elements at once.
      const __m128i kept = _mm_andnot_si128(ours, _mm_loadu_si128(at));
      _mm_storeu_si128(at, _mm_or_si128(kept, _mm_sll_epi32(wide[q], shift)));
    }
  }
  return i;
}
#endif

}  // namespace bw

#endif
