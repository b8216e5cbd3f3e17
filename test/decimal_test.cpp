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

}  // namespace
