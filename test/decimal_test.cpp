// The program's quick decimal reading gives the very double std::from_chars
// gives, and declines every text it cannot read exactly.
#include "../tools/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Checks one text: when the quick reading takes it, std::from_chars reads
// the whole of it to the same bits.
void expect_same(const std::string &t) {
  double quick = 0;
  if (!bwcli::quick_decimal(t.data(), t.data() + t.size(), &quick)) return;
  double ref = 0;
  auto [last, ec] = std::from_chars(t.data(), t.data() + t.size(), ref);
  ASSERT_TRUE(ec == std::errc() && last == t.data() + t.size()) << t;
  uint64_t a, b;
  std::memcpy(&a, &quick, 8);
  std::memcpy(&b, &ref, 8);
  ASSERT_EQ(a, b) << t;
}

bool quick(const std::string &t, double *v) {
  return bwcli::quick_decimal(t.data(), t.data() + t.size(), v);
}

TEST(QuickDecimal, TakesPlainDecimalsAndDeclinesTheRest) {
  struct Case {
    const char *text;
    bool taken;
    double value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0.0", true, -0.0},
      {"92.575226", true, 92.575226},
      {"-180", true, -180},
      {"000012.50", true, 12.5},
      {"0.0000000000000000000001", true, 1e-22},
      {"9007199254740992", true, 9007199254740992.0},  // 2^53
      {"9007199254740993", false, 0},                  // beyond 2^53
      {"1234567890123456789", false, 0},               // above 2^53
      {"0.00000000000000000000001", false, 0},         // 23 places
      {"12345678901234567890", false, 0},              // 20 digits
      {"1e5", false, 0},
      {"1.5E-3", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {".5", false, 0},
      {"5.", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"+1", false, 0},  // the caller takes the '+'
      {"--1", false, 0},
      {"1.2.3", false, 0},
      {"1,5", false, 0},
      {"0x10", false, 0},
      {" 1", false, 0},
  };
  for (const Case &c : cases) {
    double v = 12345;
    EXPECT_EQ(quick(c.text, &v), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
    }
    expect_same(c.text);
  }
}

// Random decimals in the forms records come in, the hard cases of
// correct rounding among them (long fractions near halfway points).
TEST(QuickDecimal, AgreesWithFromCharsBitForBit) {
  std::mt19937_64 rng(25);
  std::uniform_real_distribution<double> pos(-400, 400);
  char buf[64];
  size_t taken = 0;
  for (int i = 0; i < 300000; i++) {
    const double x = pos(rng) * std::pow(10.0, static_cast<int>(rng() % 12) - 6);
    const int prec = static_cast<int>(rng() % 23);
    std::snprintf(buf, sizeof buf, "%.*f", prec, x);
    expect_same(buf);
    std::snprintf(buf, sizeof buf, "%.17g", x);
    expect_same(buf);
    // Random digit strings: up to 19 digits with the point anywhere.
    std::string d = (rng() & 1) ? "-" : "";
    const int n = 1 + static_cast<int>(rng() % 19), point = static_cast<int>(rng() % n);
    for (int k = 0; k < n; k++) {
      d += static_cast<char>('0' + rng() % 10);
      if (k == point && k + 1 < n) d += '.';
    }
    expect_same(d);
    double v;
    taken += quick(d, &v);
  }
  EXPECT_GT(taken, 100000u);  // most of them take the quick reading
}

// The word-at-a-time reading takes the short plain decimals, reads them to
// the bits quick_decimal_prefix gives and ends where it ends, and declines
// the rest; it looks at no more than its 26 bytes whatever follows.
TEST(QuickDecimal, WordReadingMatchesThePrefixReading) {
  struct Case {
    const char *text;
    bool taken;
    size_t used;
  };
  const Case cases[] = {
      {"92.575226\t", true, 9},
      {"-56.132648 1", true, 10},
      {"-0.0", true, 4},
      {"7", true, 1},
      {"1234567.1234567,", true, 15},
      {"0.123456789012345 ", true, 17},
      {"-1.0000000000000001", false, 0},   // 16 places
      {"1234567.123456789012", false, 0},  // beyond 2^53
      {"900719.9254740992", true, 17},     // 2^53 itself
      {"12345678", false, 0},
      {"1.12345678", true, 10},
      {"0000001.5x", true, 9},
      {".5", false, 0},
      {"5.", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"+1", false, 0},
      {"1e5", true, 1},
      {"1.2.3", true, 3},
      {"\n", false, 0},
      {"-9.9999999", true, 10},
      {"0.0000001", true, 9},
  };
  for (const Case &c : cases) {
    std::string t = c.text;
    t.resize(t.size() + 26, '\n');
    double v = 12345, ref = 0;
    const char *end = bwcli::quick_decimal_word(t.data(), &v);
    EXPECT_EQ(end != nullptr, c.taken) << c.text;
    if (end == nullptr) continue;
    EXPECT_EQ(static_cast<size_t>(end - t.data()), c.used) << c.text;
    ASSERT_EQ(bwcli::quick_decimal_prefix(t.data(), t.data() + c.used, &ref), end) << c.text;
    EXPECT_EQ(std::memcmp(&v, &ref, 8), 0) << c.text;
  }
  // Random short decimals with every digit count and a random tail.
  std::mt19937_64 rng(7);
  size_t taken = 0;
  for (int i = 0; i < 200000; i++) {
    std::string d = (rng() & 1) ? "-" : "";
    const int whole = 1 + static_cast<int>(rng() % 8), places = static_cast<int>(rng() % 17);
    for (int k = 0; k < whole; k++) d += static_cast<char>('0' + rng() % 10);
    if (places > 0 || (rng() & 7) == 0) d += '.';
    for (int k = 0; k < places; k++) d += static_cast<char>('0' + rng() % 10);
    const size_t len = d.size();
    d += " \t,\n\r#x"[rng() % 7];
    for (int k = 0; k < 26; k++) d += static_cast<char>(rng() % 256);
    double v = 0, ref = 0;
    const char *end = bwcli::quick_decimal_word(d.data(), &v);
    const char *want = bwcli::quick_decimal_prefix(d.data(), d.data() + len, &ref);
    if (end == nullptr) {
      // Declined: more than seven digits before the point or fifteen after
      // it, "5." without places, or a number the prefix reading declines
      // too (beyond 2^53).
      EXPECT_TRUE(whole == 8 || places == 16 || (places == 0 && d[len - 1] == '.') ||
                  want == nullptr || whole + places > 19)
          << d.substr(0, len);
      continue;
    }
    taken++;
    ASSERT_EQ(want, d.data() + len) << d.substr(0, len);
    ASSERT_EQ(end, want) << d.substr(0, len);
    ASSERT_EQ(std::memcmp(&v, &ref, 8), 0) << d.substr(0, len);
  }
  EXPECT_GT(taken, 100000u);
}

}  // namespace
