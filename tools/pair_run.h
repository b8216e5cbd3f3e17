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

// The masks of 16 or 32 bytes, one movemask per class; digits are the
// bytes '0' to '9' moved to the ten lowest signed bytes.
struct PartMasks {
  uint32_t nl, dot, sep, minus, cr, other;
};

// Adds the masks of the bytes from at to the window's.
inline void add_part(WindowMasks &m, const PartMasks &q, unsigned at) {
  m.nl |= uint64_t{q.nl} << at;
  m.dot |= uint64_t{q.dot} << at;
  m.sep |= uint64_t{q.sep} << at;
  m.minus |= uint64_t{q.minus} << at;
  m.cr |= uint64_t{q.cr} << at;
  m.other |= uint64_t{q.other} << at;
}

inline PartMasks part_masks_sse2(const char *p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  auto eq = [x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i nl = eq('\n'), dot = eq('.'),
                sep = _mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), eq(',')), minus = eq('-'),
                cr = eq('\r');
  const __m128i dig = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                     _mm_set1_epi8(static_cast<char>(0x80 + 10)));
  const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(nl, dot), _mm_or_si128(sep, minus)),
                                   _mm_or_si128(cr, dig));
  auto bits = [](__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); };
  return {bits(nl), bits(dot), bits(sep), bits(minus), bits(cr), bits(any) ^ 0xFFFFu};
}

inline WindowMasks window_masks_sse2(const char *p) {
  WindowMasks m{0, 0, 0, 0, 0, 0};
  add_part(m, part_masks_sse2(p), 0);
  add_part(m, part_masks_sse2(p + 16), 16);
  add_part(m, part_masks_sse2(p + 32), 32);
  add_part(m, part_masks_sse2(p + 48), 48);
  return m;
}

__attribute__((target("avx2"))) inline __m256i eq_avx2(__m256i x, char c) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c));
}

__attribute__((target("avx2"))) inline uint32_t bits_avx2(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("avx2"))) inline PartMasks part_masks_avx2(const char *p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  const __m256i nl = eq_avx2(x, '\n'), dot = eq_avx2(x, '.'),
                sep = _mm256_or_si256(_mm256_or_si256(eq_avx2(x, ' '), eq_avx2(x, '\t')),
                                      eq_avx2(x, ',')),
                minus = eq_avx2(x, '-'), cr = eq_avx2(x, '\r');
  const __m256i dig =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0x80 + 10)),
                        _mm256_add_epi8(x, _mm256_set1_epi8(static_cast<char>(0x80 - '0'))));
  const __m256i any =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(nl, dot), _mm256_or_si256(sep, minus)),
                      _mm256_or_si256(cr, dig));
  return {bits_avx2(nl),    bits_avx2(dot), bits_avx2(sep),
          bits_avx2(minus), bits_avx2(cr),  ~bits_avx2(any)};
}

__attribute__((target("avx2"))) inline WindowMasks window_masks_avx2(const char *p) {
  WindowMasks m{0, 0, 0, 0, 0, 0};
  add_part(m, part_masks_avx2(p), 0);
  add_part(m, part_masks_avx2(p + 32), 32);
  return m;
}

// The bytes of the classes, made once for a run of windows.
struct ClassesAvx512 {
  __m512i nl, dot, space, tab, comma, minus, cr, zero, ten;
};

__attribute__((target("avx512bw"))) inline ClassesAvx512 classes_avx512() {
  return {_mm512_set1_epi8('\n'), _mm512_set1_epi8('.'), _mm512_set1_epi8(' '),
          _mm512_set1_epi8('\t'), _mm512_set1_epi8(','), _mm512_set1_epi8('-'),
          _mm512_set1_epi8('\r'), _mm512_set1_epi8('0'), _mm512_set1_epi8(10)};
}

__attribute__((target("avx512bw"))) inline WindowMasks window_masks_avx512(const char *p,
                                                                           const ClassesAvx512 &c) {
  const __m512i x = _mm512_loadu_si512(p);
  WindowMasks m;
  m.nl = _mm512_cmpeq_epi8_mask(x, c.nl);
  m.dot = _mm512_cmpeq_epi8_mask(x, c.dot);
  m.sep = _mm512_cmpeq_epi8_mask(x, c.space) | _mm512_cmpeq_epi8_mask(x, c.tab) |
          _mm512_cmpeq_epi8_mask(x, c.comma);
  m.minus = _mm512_cmpeq_epi8_mask(x, c.minus);
  m.cr = _mm512_cmpeq_epi8_mask(x, c.cr);
  const uint64_t dig = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(x, c.zero), c.ten);
  m.other = ~(m.nl | m.dot | m.sep | m.minus | m.cr | dig);
  return m;
}

#endif

// Reads the lines of the window at p (kQuickPairBefore bytes before it and
// kPairWindow from it readable) into line (off0: p's offset in the text)
// and their digit groups and shapes into g from index at (room for
// kPairWindowLines each). Returns the bytes up to the next line after the
// window's last whole line and sets *lines, or returns 0 when the window
// has a line that is not of the form (what it wrote is then no record).
// Every line must be: [-]D.D, one blank, tab or comma, [-]D.D, "\n" or
// "\r\n"; the counts of digits, 1 to 8 on each side of each point, are
// checked with the values (pair_values_*), for the whole window.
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
  // The places first, then the rest of each line: fewer values live at once.
  uint8_t at_[kPairWindowLines][4];
  size_t k = 0;
  for (; nl != 0 && k < kPairWindowLines; k++) {
    at_[k][0] = static_cast<uint8_t>(__builtin_ctzll(dot | kNone));
    dot &= dot - 1;
    at_[k][2] = static_cast<uint8_t>(__builtin_ctzll(dot | kNone));
    dot &= dot - 1;
    at_[k][1] = static_cast<uint8_t>(__builtin_ctzll(sep | kNone));
    sep &= sep - 1;
    at_[k][3] = static_cast<uint8_t>(__builtin_ctzll(nl));
    nl &= nl - 1;
  }
  // A point or separator left over belongs to no line, one missing to
  // none; more lines than kPairWindowLines are too short to have the form.
  bad |= dot | sep | nl;
  bad |= static_cast<uint64_t>(__builtin_popcountll(m.dot & in)) ^ (2 * k);
  bad |= static_cast<uint64_t>(__builtin_popcountll(m.sep & in)) ^ k;
  if (bad != 0) return 0;
  unsigned s = 0;
  for (size_t j = 0; j < k; j++) {
    const unsigned pt1 = at_[j][0], e1 = at_[j][1], pt2 = at_[j][2], n = at_[j][3];
    // The signs and the carriage return, from the bytes themselves (every
    // index within the window or the bytes before it).
    const unsigned neg1 = p[s] == '-', neg2 = p[(e1 + 1) & 63] == '-';
    const unsigned e2 = n - (p[static_cast<int>(n) - 1] == '\r');
    const size_t i = at + j;
    g.whole1[i] = load8(p + pt1 - 8);
    g.frac1[i] = load8(p + e1 - 8);
    g.whole2[i] = load8(p + pt2 - 8);
    g.frac2[i] = load8(p + e2 - 8);
    g.shape[i] = (pt1 | e1 << 8 | pt2 << 16 | e2 << 24) | uint64_t{s | neg1 << 8 | neg2 << 16}
                                                              << 32;
    g.window[i] = static_cast<uint8_t>(at);
    line[j] = Line{off0 + s, e2 - s, p[e1] == ',' ? ',' : '\t'};
    s = n + 1;
  }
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
#if defined(BW_PAIR_RUN_X86)
  [[maybe_unused]] ClassesAvx512 classes;
  if constexpr (Isa == PairIsa::Avx512) classes = classes_avx512();
#endif
  const char *p = *at;
  size_t n = 0;
  bool more = true;
  while (more) {
    size_t c = 0;
    while ((more = end - p >= kPairWindow && room - n - c >= kPairWindowLines && c <= kPairChunk)) {
      WindowMasks m;
#if defined(BW_PAIR_RUN_X86)
      if constexpr (Isa == PairIsa::Avx512)
        m = window_masks_avx512(p, classes);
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

// The best way this processor has, or None when the windows would not be
// quicker than reading the lines one by one: with SSE2 alone they take
// about a fifth longer (AVX2 with BMI2 and AVX-512BW with BMI2 take about
// three quarters of the time of it, or less).
inline PairIsa best_pair_isa() {
#if defined(BW_PAIR_RUN_X86)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2")) return PairIsa::None;
  if (__builtin_cpu_supports("avx512bw")) return PairIsa::Avx512;
  if (__builtin_cpu_supports("avx2")) return PairIsa::Avx2;
  return PairIsa::None;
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
