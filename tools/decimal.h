// A quick reading of the plain decimals that records mostly hold
// ("-12.3456"): at most 19 significant digits and 22 decimal places, read
// as an exact integer and one correctly rounded division by an exact power
// of ten, which is the double std::from_chars gives. Anything else
// (exponents, "inf", ".5", "5.", more digits) is left to std::from_chars.
#ifndef BRINDLEWICK_TOOLS_DECIMAL_H
#define BRINDLEWICK_TOOLS_DECIMAL_H

#include <cstddef>
#include <cstdint>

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

// Reads [p, e) whole as [-]DIGITS[.DIGITS] into *out; false when the text
// is not of that form or the quick reading could round differently.
inline bool quick_decimal(const char *p, const char *e, double *out) {
  return quick_decimal_prefix(p, e, out) == e;
}

}  // namespace bwcli

#endif
