// Runs of the most common record read 64 bytes at a time: the bytes of a
// window that starts at a line's start are sorted into classes by one mask
// each (line ends, points, separators, signs, carriage returns, anything
// else), every whole line in the window is checked against the form with a
// few operations on those masks, and the values of its lines are read
// while the check's verdict is still open; a window whose verdict fails
// keeps nothing it wrote. The masks come from SSE2, AVX2 or AVX-512BW,
// chosen once by what the processor supports; the rest is the same code.
#ifndef BRINDLEWICK_TOOLS_PAIR_RUN_H
#define BRINDLEWICK_TOOLS_PAIR_RUN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "decimal.h"
#include "pair_values.h"

namespace bwcli {

// The bytes a window covers from a line's start; kQuickPairBefore bytes
// before it are read too.
constexpr std::ptrdiff_t kPairWindow = 64;

namespace pair_detail {

// One bit per byte of a window, bit 0 for its first byte.
struct WindowMasks {
  uint64_t nl, dot, sep, minus, cr, other;  // sep: ' ', '\t' or ','; other: none of the classes
};

#if defined(BW_PAIR_RUN_X86)

// The masks of 16 or 32 bytes from the comparisons of each class, through
// one movemask per class; digits are the bytes '0' to '9' moved to the ten
// lowest signed bytes.
#define BW_PAIR_CLASSES(T, SET1, CMPEQ, CMPLT, ADD, OR, MOVEMASK, x, out)                       \
  do {                                                                                          \
    const T nl_ = CMPEQ(x, SET1('\n')), dot_ = CMPEQ(x, SET1('.'));                             \
    const T sep_ = OR(OR(CMPEQ(x, SET1(' ')), CMPEQ(x, SET1('\t'))), CMPEQ(x, SET1(',')));      \
    const T minus_ = CMPEQ(x, SET1('-')), cr_ = CMPEQ(x, SET1('\r'));                           \
    const T dig_ =                                                                              \
        CMPLT(ADD(x, SET1(static_cast<char>(0x80 - '0'))), SET1(static_cast<char>(0x80 + 10))); \
    const T any_ = OR(OR(OR(nl_, dot_), OR(sep_, minus_)), OR(cr_, dig_));                      \
    out[0] = static_cast<uint32_t>(MOVEMASK(nl_));                                              \
    out[1] = static_cast<uint32_t>(MOVEMASK(dot_));                                             \
    out[2] = static_cast<uint32_t>(MOVEMASK(sep_));                                             \
    out[3] = static_cast<uint32_t>(MOVEMASK(minus_));                                           \
    out[4] = static_cast<uint32_t>(MOVEMASK(cr_));                                              \
    out[5] = ~static_cast<uint32_t>(MOVEMASK(any_));                                            \
  } while (0)

inline WindowMasks window_masks_sse2(const char *p) {
  uint64_t m[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
    uint32_t q[6];
    BW_PAIR_CLASSES(__m128i, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_cmplt_epi8, _mm_add_epi8,
                    _mm_or_si128, _mm_movemask_epi8, x, q);
    for (int c = 0; c < 6; c++) m[c] |= static_cast<uint64_t>(q[c] & 0xFFFFu) << (16 * i);
  }
  return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

__attribute__((target("avx2"))) inline __m256i cmplt_epi8_avx2(__m256i a, __m256i b) {
  return _mm256_cmpgt_epi8(b, a);
}

__attribute__((target("avx2"))) inline WindowMasks window_masks_avx2(const char *p) {
  uint64_t m[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 2; i++) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
    uint32_t q[6];
    BW_PAIR_CLASSES(__m256i, _mm256_set1_epi8, _mm256_cmpeq_epi8, cmplt_epi8_avx2, _mm256_add_epi8,
                    _mm256_or_si256, _mm256_movemask_epi8, x, q);
    for (int c = 0; c < 6; c++) m[c] |= static_cast<uint64_t>(q[c]) << (32 * i);
  }
  return {m[0], m[1], m[2], m[3], m[4], m[5]};
}

#undef BW_PAIR_CLASSES

__attribute__((target("avx512bw"))) inline uint64_t eq_mask_avx512(__m512i x, char c) {
  return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(c));
}

__attribute__((target("avx512bw"))) inline WindowMasks window_masks_avx512(const char *p) {
  const __m512i x = _mm512_loadu_si512(p);
  const uint64_t dig =
      _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
  WindowMasks m;
  m.nl = eq_mask_avx512(x, '\n');
  m.dot = eq_mask_avx512(x, '.');
  m.sep = eq_mask_avx512(x, ' ') | eq_mask_avx512(x, '\t') | eq_mask_avx512(x, ',');
  m.minus = eq_mask_avx512(x, '-');
  m.cr = eq_mask_avx512(x, '\r');
  m.other = ~(m.nl | m.dot | m.sep | m.minus | m.cr | dig);
  return m;
}

#endif

// Reads the shapes of the lines of the window at p (kQuickPairBefore bytes
// before it and kPairWindow from it readable) into line (off0: p's offset
// in the text) and their digit groups and counts into g from index at (room for
// kPairWindowLines each). Returns the bytes up to the next line after the
// window's last whole line and sets *lines, or returns 0 when a line of the
// window is not of the form (what it wrote is then no record). Every line
// must be: [-]D.D, one blank, tab or comma, [-]D.D, "\n" or "\r\n", each
// decimal with 1 to 8 digits on each side of the point.
template <class Line>
inline size_t pair_window(const WindowMasks &m, const char *p, size_t off0, Line *line,
                          PairGroups &g, size_t at, size_t *lines) {
  using decimal_detail::load8;
  uint64_t nl = m.nl;
  if (nl == 0) return 0;
  const unsigned last = 63u - static_cast<unsigned>(__builtin_clzll(nl));
  // The bytes up to the last line end; 2 << 63 wraps to 0, and 0 - 1 to all.
  const uint64_t in = (uint64_t{2} << last) - 1;
  // No byte outside the classes; a sign only at a line's start or just
  // after the separator; a carriage return only just before the line end.
  uint64_t bad = (m.other | (m.minus & ~(nl << 1 | 1 | m.sep << 1)) | (m.cr & ~(nl >> 1))) & in;
  // Each line takes the next two points, the next separator and the next
  // line end; with the counts of digits between them from 1 to 8, every
  // point and separator lies in its own line and in its place (a point
  // taken from a later line gives a count below 1). Bit 63 stands in for
  // a point or separator that is missing: no line holds it.
  constexpr uint64_t kNone = uint64_t{1} << 63;
  uint64_t dot = m.dot & in, sep = m.sep & in;
  const uint64_t minus = m.minus, cr = m.cr << 1;
  unsigned s = 0;
  size_t k = 0;
  for (; nl != 0 && k < kPairWindowLines; k++) {
    const unsigned pt1 = static_cast<unsigned>(__builtin_ctzll(dot | kNone));
    dot &= dot - 1;
    const unsigned pt2 = static_cast<unsigned>(__builtin_ctzll(dot | kNone));
    dot &= dot - 1;
    const unsigned e1 = static_cast<unsigned>(__builtin_ctzll(sep | kNone));
    sep &= sep - 1;
    const unsigned n = static_cast<unsigned>(__builtin_ctzll(nl));
    nl &= nl - 1;
    const unsigned neg1 = static_cast<unsigned>(minus >> s) & 1u;
    const unsigned neg2 = static_cast<unsigned>(minus >> e1 >> 1) & 1u;
    const unsigned r = static_cast<unsigned>(cr >> n) & 1u, e2 = n - r;
    const unsigned w1 = pt1 - s - neg1, q1 = e1 - pt1 - 1u, w2 = pt2 - e1 - 1u - neg2,
                   q2 = e2 - pt2 - 1u;
    bad |= ((w1 - 1u) | (q1 - 1u) | (w2 - 1u) | (q2 - 1u)) >> 3;
    // Every position is within the window, so every word read is too.
    const size_t i = at + k;
    g.whole1[i] = load8(p + pt1 - 8);
    g.frac1[i] = load8(p + e1 - 8);
    g.whole2[i] = load8(p + pt2 - 8);
    g.frac2[i] = load8(p + e2 - 8);
    g.shape[i] = (w1 | q1 << 8 | w2 << 16 | q2 << 24) | uint64_t{neg1 | neg2 << 8} << 32;
    line[k] = Line{off0 + s, e2 - s, p[e1] == ',' ? ',' : '\t'};
    s = n + 1;
  }
  // A point or separator left over belongs to no line; more lines than
  // kPairWindowLines are too short to have the form.
  bad |= dot | sep | nl;
  if (bad != 0) return 0;
  *lines = k;
  return last + 1;
}

// Reads windows from *at while every line of each has the form, while
// kPairWindow bytes are left before end and room for kPairWindowLines more
// lines is left in room, a chunk of lines at a time, their values after
// their shapes; *at moves past the lines read (base: the text's start, for
// the offsets). Returns how many lines were read: up to the first line
// whose value has too many digits to be read this way.
template <PairIsa Isa, class Line>
inline size_t pair_windows_with(const char *base, const char **at, const char *end, size_t room,
                                Line *line, double *first, double *second) {
  PairGroups g;
  const char *p = *at;
  size_t n = 0;
  bool more = true;
  while (more) {
    size_t c = 0;
    while ((more = end - p >= kPairWindow && room - n - c >= kPairWindowLines && c <= kPairChunk)) {
      WindowMasks m;
#if defined(BW_PAIR_RUN_X86)
      if constexpr (Isa == PairIsa::Avx512)
        m = window_masks_avx512(p);
      else if constexpr (Isa == PairIsa::Avx2)
        m = window_masks_avx2(p);
      else
        m = window_masks_sse2(p);
#else
      (void)m;
      break;
#endif
      size_t k = 0;
      const size_t step = pair_window(m, p, static_cast<size_t>(p - base), line + n + c, g, c, &k);
      if (step == 0) {
        more = false;
        break;
      }
      c += k;
      p += step;
    }
    if (c == 0) break;
    // The lanes past the chunk's lines read zeros.
    for (size_t j = c; j < c + kPairWindowLines && j < PairGroups::kRoom; j++)
      g.whole1[j] = g.frac1[j] = g.whole2[j] = g.frac2[j] = g.shape[j] = 0;
    size_t ok = c;
#if defined(BW_PAIR_RUN_X86)
    if constexpr (Isa == PairIsa::Avx512)
      ok = pair_values_avx512(g, 0, c, first + n, second + n);
    else if constexpr (Isa == PairIsa::Avx2)
      ok = pair_values_avx2(g, 0, c, first + n, second + n);
    else
      ok = pair_values_sse2(g, 0, c, first + n, second + n);
#endif
    if (ok < c) {
      // The line with too many digits starts where its record says.
      p = base + line[n + ok].off;
      n += ok;
      break;
    }
    n += c;
  }
  *at = p;
  return n;
}

// The same for each way of making the masks, with everything inlined into
// a function compiled for it.
template <class Line>
size_t pair_windows_sse2(const char *base, const char **at, const char *end, size_t room,
                         Line *line, double *first, double *second) {
  return pair_windows_with<PairIsa::Sse2>(base, at, end, room, line, first, second);
}

#if defined(BW_PAIR_RUN_X86)
template <class Line>
__attribute__((target("avx2,bmi,bmi2"), flatten)) size_t pair_windows_avx2(
    const char *base, const char **at, const char *end, size_t room, Line *line, double *first,
    double *second) {
  return pair_windows_with<PairIsa::Avx2>(base, at, end, room, line, first, second);
}

template <class Line>
__attribute__((target("avx512bw,bmi,bmi2"), flatten)) size_t pair_windows_avx512(
    const char *base, const char **at, const char *end, size_t room, Line *line, double *first,
    double *second) {
  return pair_windows_with<PairIsa::Avx512>(base, at, end, room, line, first, second);
}
#endif

}  // namespace pair_detail

// The best way this processor has (None without SSE2).
inline PairIsa best_pair_isa() {
#if defined(BW_PAIR_RUN_X86)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2")) return PairIsa::Sse2;
  if (__builtin_cpu_supports("avx512bw")) return PairIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return PairIsa::Avx2;
  return PairIsa::Sse2;
#else
  return PairIsa::None;
#endif
}

// Reads the lines from *at in windows (see pair_window) with the masks of
// isa, which the processor must support: while every line of a window has
// the form, kPairWindow bytes are left before end and kPairWindowLines of
// room are left. The kQuickPairBefore bytes before *at must be readable;
// nothing at or past end is read. *at moves past the lines read; returns
// their count (line, first and second hold them: Line is built from the
// line's offset from base, its length without its end, and the separator
// to add, ',' after a comma, else '\t').
template <class Line>
size_t pair_windows(PairIsa isa, const char *base, const char **at, const char *end, size_t room,
                    Line *line, double *first, double *second) {
  switch (isa) {
#if defined(BW_PAIR_RUN_X86)
    case PairIsa::Avx512:
      return pair_detail::pair_windows_avx512(base, at, end, room, line, first, second);
    case PairIsa::Avx2:
      return pair_detail::pair_windows_avx2(base, at, end, room, line, first, second);
    case PairIsa::Sse2:
      return pair_detail::pair_windows_sse2(base, at, end, room, line, first, second);
#endif
    default:
      return 0;
  }
}

}  // namespace bwcli

#endif
