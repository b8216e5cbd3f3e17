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

// Reads [p, e) whole as [-]DIGITS[.DIGITS] into *out; false when the text
// is not of that form or the quick reading could round differently.
inline bool quick_decimal(const char *p, const char *e, double *out) {
  return quick_decimal_prefix(p, e, out) == e;
}

}  // namespace bwcli

#endif
