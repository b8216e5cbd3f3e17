// The shortest text of a float that reads back as the same float, written
// as std::to_chars(first, last, float) writes it, from Dragonbox's digits.
// libstdc++'s own conversion takes about a third of the CPU of printing a
// record; this one about a quarter less. Checked against std::to_chars on
// every finite float.
#ifndef BRINDLEWICK_TOOLS_FLOAT_TEXT_H
#define BRINDLEWICK_TOOLS_FLOAT_TEXT_H

#include <dragonbox/dragonbox.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace bwcli {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Room the text of a float may take at p, with the bytes written past its
// end (at most 16 characters are kept).
inline constexpr size_t kFloatTextRoom = 24;

// The eight digits of s (below 10^8, leading zeros included) as text, the
// first in the lowest byte: halves of four digits split into pairs and
// the pairs into digits in the lanes of one word.
inline uint64_t digit_word(uint32_t s) {
  uint64_t x = s / 10000 | static_cast<uint64_t>(s % 10000) << 32;
  uint64_t h = (x * 10486) >> 20 & 0x0000007F0000007Full;  // each half / 100
  x = h | (x - h * 100) << 16;
  h = (x * 103) >> 10 & 0x000F000F000F000Full;  // each pair / 10
  return (h | (x - h * 10) << 8) | 0x3030303030303030ull;
}

// float_text (below) with the shortest decimal of a finite, non-zero f given: its
// digits s and exponent (f's value is about s 10^exponent).
inline char *float_text_of(char *p, float f, uint32_t s, int exponent) {
  *p = '-';
  p += std::signbit(f) ? 1 : 0;
  // Below 10^9: the count of its digits from its highest bit, corrected once.
  static constexpr uint32_t kTen[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};
  const int guess = ((32 - __builtin_clz(s)) * 1233) >> 12;
  const int n = guess + (s >= kTen[guess] ? 1 : 0);
  const int E = exponent + n - 1;  // the exponent of the scientific form
  // The common text, fixed form with a point and at most eight digits,
  // built in a register and stored in two words: fewer instructions than
  // the general layout below.
  if (n <= 8 && E >= -3 && E + 1 < n) {
    const uint64_t x = digit_word(s) >> (8 * (8 - n));
    if (E < 0) {
      // 0.ddd to 0.00ddd
      std::memcpy(p, "0.000000", 8);
      std::memcpy(p + 1 - E, &x, 8);
      return p + n + 1 - E;
    }
    const unsigned k = static_cast<unsigned>(E + 1);  // digits before the point
    const uint64_t head = (x & ((uint64_t{1} << (8 * k)) - 1)) | uint64_t{'.'} << (8 * k);
    const uint64_t tail = x >> (8 * k);
    std::memcpy(p, &head, 8);
    std::memcpy(p + k + 1, &tail, 8);
    return p + n + 1;
  }
  // Ten digits of s, leading zeros included, with room to copy past them;
  // its own n digits start at D.
  char digits[24];
  {
    // The first two digits, and four pairs of the last eight computed
    // apart from each other rather than one after the other.
    const uint32_t r = s % 100000000, b = r / 10000, c = r % 10000;
    std::memcpy(digits, kDigitPairs + 2 * (s / 100000000), 2);
    std::memcpy(digits + 2, kDigitPairs + 2 * (b / 100), 2);
    std::memcpy(digits + 4, kDigitPairs + 2 * (b % 100), 2);
    std::memcpy(digits + 6, kDigitPairs + 2 * (c / 100), 2);
    std::memcpy(digits + 8, kDigitPairs + 2 * (c % 100), 2);
  }
  const char *D = digits + 10 - n;
  const int ae = E < 0 ? -E : E;
  const int sci = n + (n > 1 ? 1 : 0) + 2 + (ae >= 100 ? 3 : 2);
  const int fixed = E >= 0 ? (n <= E + 1 ? E + 1 : n + 1) : n + 1 - E;
  if (fixed <= sci) {
    if (E >= 0) {
      if (n <= E + 1) {
        // A whole number (below 10^14 here, as the forms' lengths show).
        uint64_t v = static_cast<uint64_t>(std::fabs(f));
        for (int k = E; k >= 0; k--, v /= 10) p[k] = static_cast<char>('0' + v % 10);
        return p + E + 1;
      }
      // The digits before the point, then those after it, each copied
      // from the digits (a copy within p would be a call to memmove).
      std::memcpy(p, D, 10);
      std::memcpy(p + E + 2, D + E + 1, 9);
      p[E + 1] = '.';
      return p + n + 1;
    }
    // 0.ddd to 0.000ddd: with more zeros the scientific form is shorter.
    std::memcpy(p, "0.000", 5);
    std::memcpy(p + 1 - E, D, 10);
    return p + n + 1 - E;
  }
  p[0] = D[0];
  p[1] = '.';
  std::memcpy(p + 2, D + 1, 8);
  p += n > 1 ? n + 1 : 1;
  p[0] = 'e';
  p[1] = E < 0 ? '-' : '+';
  p += 2;
  if (ae >= 100) *p++ = static_cast<char>('0' + ae / 100);
  std::memcpy(p, kDigitPairs + 2 * (ae % 100), 2);
  return p + 2;
}

// Writes the text of a finite f at p (kFloatTextRoom bytes of room) and
// returns its end: the shortest digits that read back as f, in fixed or
// scientific form, whichever is shorter (fixed on a tie). A whole number in
// fixed form gets its exact digits, as std::to_chars gives them.
inline char *float_text(char *p, float f) {
  if (f == 0) {
    *p = '-';
    p += std::signbit(f) ? 1 : 0;
    *p = '0';
    return p + 1;
  }
  const auto d = jkj::dragonbox::to_decimal(f, jkj::dragonbox::policy::sign::ignore);
  return float_text_of(p, f, d.significand, d.exponent);
}

// The text of the most common floats (fixed form with a point, at most
// eight digits) in two words each, for n floats: float i's text, after its
// sign, is head[i] at p and tail[i] at p + point[i] + 1, len[i] bytes in
// all; len[i] 0 for the other forms (float_text_of writes them).
struct FloatWords {
  uint64_t *head, *tail;
  uint8_t *point, *len;
};

// The shortest decimals of the n floats at f, as float_text finds them:
// sig[i] and exp[i] of each finite, non-zero one (0 and 0 for the rest),
// eight at a time where the processor has AVX-512; with words given, their
// words too (len 0 for every float found one at a time).
void float_decimals(const float *f, size_t n, uint32_t *sig, int32_t *exp,
                    FloatWords *words = nullptr);

// The text of a value of a float variable at p (kFloatTextRoom bytes of
// room): its float's, or the double's beyond a float's range (a value
// scaled or blended there).
inline char *float_value_text(char *p, double v) {
  if (std::fabs(v) <= 3.4028234663852886e38) return float_text(p, static_cast<float>(v));
  return std::to_chars(p, p + kFloatTextRoom, v).ptr;
}

}  // namespace bwcli

#endif
