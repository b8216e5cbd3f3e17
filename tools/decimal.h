// A quick reading of the plain decimals that records mostly hold
// ("-12.3456"): at most 19 significant digits and 22 decimal places, read
// as an exact integer and one correctly rounded division by an exact power
// of ten, which is the double std::from_chars gives. Anything else
// (exponents, "inf", ".5", "5.", more digits) is left to std::from_chars.
#ifndef BRINDLEWICK_TOOLS_DECIMAL_H
#define BRINDLEWICK_TOOLS_DECIMAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bwcli {

// Reads [-]DIGITS[.DIGITS] from p (not past e) into *out and returns where
// it ends; null when p holds no such number or the quick reading could
// round differently.
inline const char *quick_decimal_prefix(const char *p, const char *e, double *out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool neg = p < e && *p == '-';
  if (neg) p++;
  auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
  // m may wrap past 19 digits: sig then declines the text.
  uint64_t m = 0;
  const char *start = p;
  while (p < e && *p == '0') p++;  // leading zeros add no significant digit
  const char *lead = p;
  for (; p < e && digit(*p); p++) m = m * 10 + static_cast<unsigned char>(*p - '0');
  if (p == start) return nullptr;
  std::ptrdiff_t sig = p - lead, places = 0;
  if (p < e && *p == '.') {
    const char *frac = ++p;
    if (sig == 0)
      while (p < e && *p == '0') p++;
    const char *first = p;
    for (; p < e && digit(*p); p++) m = m * 10 + static_cast<unsigned char>(*p - '0');
    if (p == frac) return nullptr;
    places = p - frac;
    sig += p - first;
  }
  if (sig > 19 || places > 22 || m > (uint64_t{1} << 53)) return nullptr;
  const double v = static_cast<double>(m) / kPow10[places];
  *out = neg ? -v : v;
  return p;
}

namespace decimal_detail {

// Eight bytes at p as a little-endian word: the first byte in the low bits.
inline uint64_t load8(const char *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// Bit 7 of each byte of w set where the byte is not an ASCII digit. Exact up
// to the first non-digit byte (a carry may mark later bytes), which is all
// the callers look at.
inline uint64_t non_digits(uint64_t w) {
  const uint64_t t = w ^ 0x3030303030303030u;
  return ((t + 0x7676767676767676u) | t) & 0x8080808080808080u;
}

// The value of the first n (1 to 8) bytes of w, all digits: shifted so that
// they end at the top byte, then paired, quadrupled and joined.
inline uint64_t digits_value(uint64_t w, unsigned n) {
  w = (w << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0Fu;
  w = (w * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  return ((w & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
}

// The digits at the start of w: their count (0 to 7), or 8 when all eight
// bytes are digits.
inline unsigned leading_digits(uint64_t w) {
  const uint64_t nd = non_digits(w);
  return nd == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(nd)) / 8;
}

}  // namespace decimal_detail

// The same reading as quick_decimal_prefix for the common forms, [-]D[.D]
// with 1 to 7 digits before the point and 1 to 15 after it, read eight
// bytes at a time without a branch on each digit. The 26 bytes from p must
// be readable (they may run past the number). Returns where the number
// ends, or null when the text is not of that form or could round otherwise
// (quick_decimal_prefix may still read it); what it reads, it reads to the
// same double.
inline const char *quick_decimal_word(const char *p, double *out) {
  using namespace decimal_detail;
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  static constexpr uint64_t kIntPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  const uint64_t neg = *p == '-';
  p += neg;
  const uint64_t w = load8(p);
  const unsigned whole = leading_digits(w);
  if (whole == 0 || whole == 8) return nullptr;
  uint64_t m = digits_value(w, whole);
  p += whole;
  unsigned places = 0;
  if (*p == '.') {
    const uint64_t f = load8(p + 1);
    places = leading_digits(f);
    if (places == 0) return nullptr;
    if (places < 8) {
      m = m * kIntPow10[places] + digits_value(f, places);
    } else {
      // Eight places or more: the next word holds up to seven more.
      const uint64_t g = load8(p + 9);
      const unsigned more = leading_digits(g);
      if (more == 8) return nullptr;
      m = m * 100000000 + digits_value(f, 8);
      if (more > 0) m = m * kIntPow10[more] + digits_value(g, more);
      places += more;
      // More than 19 digits may have wrapped m; beyond 2^53 the quotient of
      // the rounded m could round twice.
      if (whole + places > 19 || m > (uint64_t{1} << 53)) return nullptr;
    }
    p += 1 + places;
  }
  // m and the power of ten are exact doubles: one correctly rounded division.
  double v = static_cast<double>(m) / kPow10[places];
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  bits ^= neg << 63;
  std::memcpy(&v, &bits, 8);
  *out = v;
  return p;
}

// Bytes before and after a line's start that quick_pair may read.
constexpr std::ptrdiff_t kQuickPairBefore = 8, kQuickPairWindow = 48;

// Where the parts of the most common record lie in its line (see
// quick_pair): the offsets of the points and of the bytes after each
// field, the signs and the separator.
struct PairShape {
  uint8_t pt1, e1, pt2, e2;
  uint8_t signs;  // bit 0: the first field is negative, bit 1: the second
  char sep;       // the separator to add to the line: ',' after a comma, else '\t'
  uint8_t len;    // the line's length without its end
  uint8_t step;   // bytes up to the next line
};

// The first half of quick_pair: true with *out set when the line at p has
// the form, false otherwise. Reads the kQuickPairWindow bytes from p.
inline bool quick_pair_shape(const char *p, PairShape *out) {
#if defined(__SSE2__)
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
  auto mask = [](__m128i l, __m128i h) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(l)) |
                                 static_cast<uint32_t>(_mm_movemask_epi8(h)) << 16);
  };
  // '0' to '9' moved to the ten lowest signed bytes.
  auto digits = [](__m128i x) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                          _mm_set1_epi8(static_cast<char>(0x80 + 10)));
  };
  const __m128i lf = _mm_set1_epi8('\n');
  // The line end, found on its own: the next line's start does not wait
  // for the fields.
  const unsigned nl = static_cast<unsigned>(
      __builtin_ctzll(mask(_mm_cmpeq_epi8(lo, lf), _mm_cmpeq_epi8(hi, lf)) | uint64_t{1} << 32));
  // The bytes that are not digits (all of them past the 32 read): the five
  // of the common record are its signs, points, separator and line end.
  uint64_t other = ~mask(digits(lo), digits(hi));
  auto next = [&other] {
    const unsigned at = static_cast<unsigned>(__builtin_ctzll(other));
    other &= other - 1;
    return at;
  };
  auto byte = [p](unsigned i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])); };
  const unsigned neg1 = byte(0) == '-';
  other &= ~uint64_t{neg1};
  const unsigned pt1 = next(), e1 = next();
  const unsigned c = byte(e1), s2 = e1 + 1, neg2 = byte(s2) == '-';
  other &= ~(uint64_t{neg2} << s2);
  const unsigned pt2 = next(), e2 = next();
  const unsigned w1 = pt1 - neg1, q1 = e1 - pt1 - 1, w2 = pt2 - s2 - neg2, q2 = e2 - pt2 - 1;
  // 1 to 8 digits on each side of each point (none: "-", ".5", "5."); one
  // blank, tab or comma between the fields; after the second, the line end
  // ("\r\n" too) or a blank, tab or comma and the rest of the line. Every
  // test in one word, one branch.
  constexpr uint64_t kSeparators = uint64_t{1} << ' ' | uint64_t{1} << '\t' | uint64_t{1} << ',';
  constexpr uint64_t kAfter = kSeparators | uint64_t{1} << '\n' | uint64_t{1} << '\r';
  // No '\n' comes before the second field ends: after a '\n' there, nl is
  // e2; after a '\r', the line must end next.
  const unsigned after = byte(e2), cr = after == '\r';
  const uint64_t bad = ((w1 - 1) | (q1 - 1) | (w2 - 1) | (q2 - 1)) >> 3 | (byte(pt1) ^ '.') |
                       (byte(pt2) ^ '.') | (c | after) >> 6 | (~kSeparators >> (c & 63) & 1) |
                       (~kAfter >> (after & 63) & 1) | (cr & (nl != e2 + 1)) | nl >> 5;
  if (bad != 0) return false;
  out->pt1 = static_cast<uint8_t>(pt1);
  out->e1 = static_cast<uint8_t>(e1);
  out->pt2 = static_cast<uint8_t>(pt2);
  out->e2 = static_cast<uint8_t>(e2);
  out->signs = static_cast<uint8_t>(neg1 | neg2 << 1);
  out->sep = c == ',' ? ',' : '\t';
  out->len = static_cast<uint8_t>(nl - (byte(nl - 1) == '\r'));
  out->step = static_cast<uint8_t>(nl + 1);
  return true;
#else
  (void)p, (void)out;
  return false;
#endif
}

namespace decimal_detail {

// Masks that keep the values of the top n (1 to 8) bytes of a word of
// digits, at n & 15 (9 to 15 and 0 keep nothing).
inline constexpr uint64_t kKeepDigits[16] = {0,
                                             0x0F00000000000000u,
                                             0x0F0F000000000000u,
                                             0x0F0F0F0000000000u,
                                             0x0F0F0F0F00000000u,
                                             0x0F0F0F0F0F000000u,
                                             0x0F0F0F0F0F0F0000u,
                                             0x0F0F0F0F0F0F0F00u,
                                             0x0F0F0F0F0F0F0F0Fu,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0};

// The powers of ten 10^q at q, then the same negated at 16 + q: the
// divisor of a field with q places, whose quotient takes the field's sign
// (-0 for "-0.0").
inline constexpr double kSignedPow10[32] = {1e0,  1e1,  1e2,   1e3,   1e4,   1e5,   1e6,   1e7,
                                            1e8,  1e9,  1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
                                            -1e0, -1e1, -1e2,  -1e3,  -1e4,  -1e5,  -1e6,  -1e7,
                                            -1e8, -1e9, -1e10, -1e11, -1e12, -1e13, -1e14, -1e15};

// The values of the top n (1 to 8) bytes of a word of digits; any other n
// keeps nothing.
inline uint64_t top_digit_values(uint64_t w, unsigned n) { return w & kKeepDigits[n & 15]; }

// The two values of a record whose digit groups end at p + pt1 (the first
// field's point), p + e1 (the byte after the first field), p + pt2 and
// p + e2, with w1, q1, w2 and q2 digits (1 to 8 each) before and after
// each point and the signs neg1 and neg2 (0 or 1). Reads the 8 bytes before
// each end. Stores both values and returns 0, or non-zero when a value has
// too many digits to be read this way (what it stored is then no value).
// With counts outside 1 to 8 it stores some number and reads nothing else.
inline unsigned pair_values_at(const char *p, unsigned pt1, unsigned w1, unsigned e1, unsigned q1,
                               unsigned pt2, unsigned w2, unsigned e2, unsigned q2, unsigned neg1,
                               unsigned neg2, double *a, double *b) {
#if defined(__SSE2__)
  // The four digit groups, each the word that ends with it, joined
  // pairwise, then into fours and eights: [whole 1, whole 2, places 1,
  // places 2] as 32-bit integers.
  const __m128i x =
      _mm_set_epi64x(static_cast<long long>(top_digit_values(load8(p + pt2 - 8), w2)),
                     static_cast<long long>(top_digit_values(load8(p + pt1 - 8), w1)));
  const __m128i y = _mm_set_epi64x(static_cast<long long>(top_digit_values(load8(p + e2 - 8), q2)),
                                   static_cast<long long>(top_digit_values(load8(p + e1 - 8), q1)));
  auto fours = [](__m128i v) {
    const __m128i tens =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10));
    return _mm_madd_epi16(_mm_add_epi16(tens, _mm_srli_epi16(v, 8)), _mm_set1_epi32(100 | 1 << 16));
  };
  const __m128i g =
      _mm_madd_epi16(_mm_packs_epi32(fours(x), fours(y)), _mm_set1_epi32(10000 | 1 << 16));
  // The divisors, with the fields' signs.
  const __m128d scale = _mm_set_pd(kSignedPow10[(neg2 & 1) << 4 | (q2 & 15)],
                                   kSignedPow10[(neg1 & 1) << 4 | (q1 & 15)]);
  // whole * 10^places + places, exact below 2^53 (a larger true value
  // rounds to 2^53 or more); then one correctly rounded division each.
  const __m128d size = _mm_and_pd(scale, _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)));
  const __m128d m =
      _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(g), size), _mm_cvtepi32_pd(_mm_unpackhi_epi64(g, g)));
  const __m128d v = _mm_div_pd(m, scale);
  *a = _mm_cvtsd_f64(v);
  *b = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
  return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(m, _mm_set1_pd(9007199254740992.0)))) ^
         3u;
#else
  (void)p, (void)pt1, (void)w1, (void)e1, (void)q1, (void)pt2, (void)w2, (void)e2, (void)q2;
  (void)neg1, (void)neg2, (void)a, (void)b;
  return 1;
#endif
}

}  // namespace decimal_detail

// The second half of quick_pair: the two values of the line at p of shape
// f, or false when a value has too many digits to be read this way. Reads
// the kQuickPairBefore bytes before p.
inline bool quick_pair_values(const char *p, const PairShape &f, double *a, double *b) {
  const unsigned neg1 = f.signs & 1u, neg2 = f.signs >> 1;
  const unsigned w1 = f.pt1 - neg1, w2 = f.pt2 - f.e1 - 1u - neg2;
  const unsigned q1 = f.e1 - f.pt1 - 1u, q2 = f.e2 - f.pt2 - 1u;
  double x, y;
  if (decimal_detail::pair_values_at(p, f.pt1, w1, f.e1, q1, f.pt2, w2, f.e2, q2, neg1, neg2, &x,
                                     &y) != 0)
    return false;
  *a = x;
  *b = y;
  return true;
}

// The line at p when it is the most common record: [-]D.D, one blank, tab
// or comma, [-]D.D, then the line end, or a blank, tab or comma and the
// rest of the line (not looked at), the line end ("\n" or "\r\n") within
// the 32 bytes at p; each decimal with 1 to 8 digits before the point and
// 1 to 8 after it. The kQuickPairBefore bytes before p and the kQuickPairWindow bytes
// from p must be readable. Gives the two values (the doubles
// std::from_chars gives) and the line's shape (its separator, the length
// of its fields and its end); false for every other line (which may still
// be a record: the caller reads it another way).
inline bool quick_pair(const char *p, double *a, double *b, PairShape *shape) {
  return quick_pair_shape(p, shape) && quick_pair_values(p, *shape, a, b);
}

// Reads [p, e) whole as [-]DIGITS[.DIGITS] into *out; false when the text
// is not of that form or the quick reading could round differently.
inline bool quick_decimal(const char *p, const char *e, double *out) {
  return quick_decimal_prefix(p, e, out) == e;
}

}  // namespace bwcli

#endif
