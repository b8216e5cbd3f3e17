// The shortest text of a float that reads back as the same float, written
// as std::to_chars(first, last, float) writes it, from Dragonbox's digits.
// libstdc++'s own conversion takes about a third of the CPU of printing a
// record; this one about a quarter less. Checked against std::to_chars on
// every finite float.
#ifndef BRINDLEWICK_TOOLS_FLOAT_TEXT_H
#define BRINDLEWICK_TOOLS_FLOAT_TEXT_H

#include <dragonbox/dragonbox.h>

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

namespace float_text_detail {

__extension__ typedef unsigned __int128 Text;

// The n digits of s (below 10^9, n its count of digits) as text, the first
// in the lowest byte. The last eight digits are split into fours, pairs and
// digits in the lanes of one word, so the text is built in registers and
// stored once: digits stored a pair at a time and read back as a whole
// would stall on every read.
inline Text digits(uint32_t s, int n) {
  const uint32_t low = s % 100000000;
  uint64_t x = low / 10000 | static_cast<uint64_t>(low % 10000) << 32;
  uint64_t h = (x * 10486) >> 20 & 0x0000007F0000007Full;  // each four / 100
  x = h | (x - h * 100) << 16;
  h = (x * 103) >> 10 & 0x000F000F000F000Full;  // each pair / 10
  x = (h | (x - h * 10) << 8) | 0x3030303030303030ull;
  if (n == 9) return static_cast<Text>('0' + s / 100000000) | static_cast<Text>(x) << 8;
  return x >> (8 * (8 - n));
}

// t with c put in before its byte k (k below 16).
inline Text insert(Text t, unsigned k, char c) {
  const Text low = t & ((Text{1} << (8 * k)) - 1);
  return low | static_cast<Text>(static_cast<unsigned char>(c)) << (8 * k) |
         (t >> (8 * k)) << (8 * k + 8);
}

inline void store(char *p, Text t) { std::memcpy(p, &t, sizeof t); }

}  // namespace float_text_detail

// Writes the text of a finite f at p (kFloatTextRoom bytes of room) and
// returns its end: the shortest digits that read back as f, in fixed or
// scientific form, whichever is shorter (fixed on a tie). A whole number in
// fixed form gets its exact digits, as std::to_chars gives them.
inline char *float_text(char *p, float f) {
  using namespace float_text_detail;
  *p = '-';
  p += std::signbit(f) ? 1 : 0;
  if (f == 0) {
    *p = '0';
    return p + 1;
  }
  const auto d = jkj::dragonbox::to_decimal(f, jkj::dragonbox::policy::sign::ignore);
  const uint32_t s = d.significand;
  // Below 10^9: the count of its digits from its highest bit, corrected once.
  static constexpr uint32_t kTen[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};
  const int guess = ((32 - __builtin_clz(s)) * 1233) >> 12;
  const int n = guess + (s >= kTen[guess] ? 1 : 0);
  const Text D = digits(s, n);
  const int E = d.exponent + n - 1;  // the exponent of the scientific form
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
      store(p, insert(D, static_cast<unsigned>(E + 1), '.'));
      return p + n + 1;
    }
    // 0.ddd to 0.000ddd: with more zeros the scientific form is shorter.
    std::memcpy(p, "0.000", 5);
    store(p + 1 - E, D);
    return p + n + 1 - E;
  }
  store(p, insert(D, 1, '.'));
  p += n > 1 ? n + 1 : 1;
  p[0] = 'e';
  p[1] = E < 0 ? '-' : '+';
  p += 2;
  if (ae >= 100) *p++ = static_cast<char>('0' + ae / 100);
  std::memcpy(p, kDigitPairs + 2 * (ae % 100), 2);
  return p + 2;
}

}  // namespace bwcli

#endif
