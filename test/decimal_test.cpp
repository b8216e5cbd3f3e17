// The program's quick decimal reading gives the very double std::from_chars
// gives, and declines every text it cannot read exactly.
#include "../tools/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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

namespace {

// A line placed in a heap block of exactly the bytes quick_pair may read
// (kQuickPairBefore before it, kQuickPairWindow from it), the rest filled:
// the sanitizer build catches a read outside them.
class Window {
 public:
  Window(const std::string &line, char fill) : block_(new char[kSize]) {
    std::memset(block_.get(), fill, kSize);
    std::memcpy(block_.get() + bwcli::kQuickPairBefore, line.data(),
                std::min(line.size(), static_cast<size_t>(bwcli::kQuickPairWindow)));
  }
  const char *line() const { return block_.get() + bwcli::kQuickPairBefore; }

 private:
  static constexpr size_t kSize = bwcli::kQuickPairBefore + bwcli::kQuickPairWindow;
  std::unique_ptr<char[]> block_;
};

double from_chars(const std::string &t) {
  double v = 0;
  auto [last, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  EXPECT_TRUE(ec == std::errc() && last == t.data() + t.size()) << t;
  return v;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

TEST(QuickPair, TakesTheCommonRecordAndDeclinesEveryOtherLine) {
  struct Case {
    const char *line;
    bool taken;
    char sep = 0;
    size_t len = 0, step = 0;
  };
  const Case cases[] = {
      {"92.575226 15.842621\n", true, '\t', 19, 20},
      {"-56.132648\t-0.5\n", true, '\t', 15, 16},
      {"1.5,-2.25\n", true, ',', 9, 10},
      {"1.5 2.5\r\n", true, '\t', 7, 9},
      {"-0.0 -0.0\n", true, '\t', 9, 10},
      {"12345678.12345678 1.5\n", true, '\t', 21, 22},
      {"00000001.10000000 0.0\n", true, '\t', 21, 22},
      {"1234567.1234567 1234567.123456\n", true, '\t', 30, 31},   // the line end at byte 30
      {"1234567.1234567 1234567.1234567\n", true, '\t', 31, 32},  // and at byte 31
      {"1234567.1234567 12345678.1234567\n", false},              // beyond the 32 bytes read
      {"1234567.1234567 1234567.123456\r\n", true, '\t', 30, 32},
      {"1234567.1234567 1234567.1234567\r\n", false},   // the line end at byte 32
      {"99999999.99999999 1.5\n", false},               // beyond 2^53
      {"90071992.54740991 1.5\n", true, '\t', 21, 22},  // 2^53 - 1
      {"1.5 900719.925474099\n", false},                // nine places
      {"123456789.5 1.5\n", false},                     // nine digits before the point
      {"1.5 2.5 7\n", true, '\t', 9, 10},               // more fields: not read
      {"1.5 2.5 \n", true, '\t', 8, 9},
      {"1.5 2.5,\n", true, '\t', 8, 9},
      {"1.5,2.5,buoy 7\r\n", true, ',', 14, 16},
      {"1.5 2.5 \r\r\n", true, '\t', 9, 11},
      {"1.5 2.5\t1e999 x\n", true, '\t', 15, 16},
      {"1.5 2.5 123456789012345678901234567\n", false},  // the line end past 32 bytes
      {"1.5  2.5\n", false},
      {"1.5 , 2.5\n", false},
      {"1.5,,2.5\n", false},
      {" 1.5 2.5\n", false},
      {"1 2\n", false},
      {"1.5 2\n", false},
      {"1 2.5\n", false},
      {"+1.5 2.5\n", false},
      {"1.5 +2.5\n", false},
      {"--1.5 2.5\n", false},
      {"1.5 --2.5\n", false},
      {"1.5 -\n", false},
      {"-.5 1.5\n", false},
      {".5 1.5\n", false},
      {"5. 1.5\n", false},
      {"1.5 2.\n", false},
      {"1.5.3 2.5\n", false},
      {"1.5 2.5.3\n", false},
      {"1.5e1 2.5\n", false},
      {"1.5;2.5\n", false},
      {"1.5 2.5#\n", false},
      {"1.5 2.5\r\r\n", false},
      {"1.5 2.5\rx\n", false},
      {"1.5\r2.5\n", false},
      {"1234567.1234567 1234567.12345678", false},  // no line end in the bytes read
      {"# 1.5 2.5\n", false},
      {"\n", false},
      {"\r\n", false},
      {"1.5\x80 2.5\n", false},
      {"1.5-2.5 1.5\n", false},
  };
  for (const Case &c : cases)
    for (char fill : {'7', '\n', '.'}) {
      SCOPED_TRACE(std::string("\"") + c.line + "\" then '" + fill + "'");
      const Window w(c.line, fill);
      double a = 12345, b = 12345;
      bwcli::PairShape f{};
      const bool taken = bwcli::quick_pair(w.line(), &a, &b, &f);
      EXPECT_EQ(taken, c.taken);
      if (!taken || !c.taken) continue;
      const std::string line = c.line;
      const size_t split = line.find_first_of(" \t,");
      EXPECT_TRUE(same_bits(a, from_chars(line.substr(0, split))));
      const size_t second = line.find_first_of(" \t,\r\n", split + 1);
      EXPECT_TRUE(same_bits(b, from_chars(line.substr(split + 1, second - split - 1))));
      EXPECT_EQ(f.sep, c.sep);
      EXPECT_EQ(f.len, c.len);
      EXPECT_EQ(f.step, c.step);
    }
}

// Random records of every digit count, separator and line end, with random
// bytes around them: whatever quick_pair takes it reads as std::from_chars
// does, and it takes every line of its form.
TEST(QuickPair, AgreesWithFromCharsOnRandomLines) {
  std::mt19937_64 rng(25);
  auto digits = [&rng](int n) {
    std::string d;
    for (int k = 0; k < n; k++) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  size_t taken = 0;
  for (int i = 0; i < 200000; i++) {
    std::string field[2];
    bool plain = true;  // of the form quick_pair takes (save 2^53)
    for (std::string &f : field) {
      const int whole = static_cast<int>(rng() % 10), places = static_cast<int>(rng() % 10);
      f = (rng() % 3 == 0 ? "-" : "") + digits(whole);
      if (places > 0 || rng() % 8 == 0) f += "." + digits(places);
      plain = plain && whole >= 1 && whole <= 8 && places >= 1 && places <= 8;
    }
    static const char *const kSeps[] = {" ", "\t", ",", "  ", ", ", ";"};
    // Line ends, and further fields that are not read (with a '\r' that
    // is not part of the line).
    static const char *const kEnds[] = {"\n",     "\r\n",      "\n",      " 7\n",  ",id 7\r\n",
                                        "\r\r\n", "\t1e999\n", " \r\r\n", "\rx\n", ""};
    const size_t sep = rng() % 6, end = rng() % 10;
    plain = plain && sep < 3 && end < 8 && end != 5;
    const std::string line = field[0] + kSeps[sep] + field[1];
    std::string text = line + kEnds[end];
    if (end == 9) text += 'x';  // the line goes on
    size_t len = text.size() - 1;
    if (text[len - 1] == '\r') len--;
    plain = plain && text.size() <= 32;
    while (text.size() < static_cast<size_t>(bwcli::kQuickPairWindow))
      text += static_cast<char>(rng() % 256);
    const Window w(text, 0);
    double a = 0, b = 0;
    bwcli::PairShape f{};
    if (!bwcli::quick_pair(w.line(), &a, &b, &f)) {
      // Declined: not of the form, or more than 2^53 in a field's digits.
      if (plain) {
        std::string d0 = field[0], d1 = field[1];
        for (std::string *d : {&d0, &d1}) {
          d->erase(std::remove(d->begin(), d->end(), '.'), d->end());
          d->erase(std::remove(d->begin(), d->end(), '-'), d->end());
        }
        EXPECT_TRUE(std::stoull(d0) >= (uint64_t{1} << 53) ||
                    std::stoull(d1) >= (uint64_t{1} << 53))
            << line;
      }
      continue;
    }
    taken++;
    ASSERT_TRUE(plain) << line;
    ASSERT_TRUE(same_bits(a, from_chars(field[0]))) << line;
    ASSERT_TRUE(same_bits(b, from_chars(field[1]))) << line;
    ASSERT_EQ(f.sep, sep == 2 ? ',' : '\t') << line;
    ASSERT_EQ(f.len, len) << line;
    ASSERT_EQ(f.step, text.find('\n') + 1) << line;
  }
  EXPECT_GT(taken, 10000u);
}

}  // namespace
