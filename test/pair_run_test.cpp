// The window reading of plain record lines, with every way of making its
// masks that this processor has: what it takes is a line of the form, read
// to the doubles std::from_chars gives, with its offset, length and
// separator; it takes every window whose lines all have the form; and it
// reads nothing outside the bytes it may read (each text sits in a heap
// block of exactly those bytes, which the sanitizer build checks).
#include "../tools/pair_run.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Line {
  size_t off, len;
  char sep;
};

std::vector<bwcli::PairIsa> Isas() {
  std::vector<bwcli::PairIsa> v{bwcli::PairIsa::Sse2};
  __builtin_cpu_init();
  const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  if (bmi && __builtin_cpu_supports("avx2")) v.push_back(bwcli::PairIsa::Avx2);
  if (bmi && __builtin_cpu_supports("avx512bw")) v.push_back(bwcli::PairIsa::Avx512);
  return v;
}

const char *Name(bwcli::PairIsa isa) {
  return isa == bwcli::PairIsa::Avx512 ? "AVX-512BW"
         : isa == bwcli::PairIsa::Avx2 ? "AVX2"
                                       : "SSE2";
}

// The text after kQuickPairBefore bytes of '\n' (a line end, as before a
// line's start), in a block that ends where the text ends.
class Text {
 public:
  explicit Text(const std::string &t)
      : size_(t.size()), block_(new char[bwcli::kQuickPairBefore + t.size()]) {
    std::memset(block_.get(), '\n', bwcli::kQuickPairBefore);
    std::memcpy(block_.get() + bwcli::kQuickPairBefore, t.data(), t.size());
  }
  const char *begin() const { return block_.get() + bwcli::kQuickPairBefore; }
  const char *end() const { return begin() + size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> block_;
};

// What the reading took of a text: each line, its values, and where each
// call stopped.
struct Taken {
  std::vector<Line> lines;
  std::vector<double> first, second;
  size_t stops = 0;  // calls that took no line, where the next line was skipped
};

// Reads the whole text as the program does: windows while they are taken,
// and past a line the windows decline (the program reads it another way).
Taken ReadAll(bwcli::PairIsa isa, const Text &t) {
  // A few windows at a time, with room for a number of lines that is not
  // a whole number of vectors; the lines have a heap block of exactly that
  // room, the values a marked tail after it that must stay as it is (the
  // sanitizer does not see the masked stores of vectors).
  constexpr size_t kRoom = 37, kTail = 8;
  constexpr double kMark = -12345.25;
  Taken r;
  const char *p = t.begin();
  while (t.end() - p >= bwcli::kPairWindow) {
    std::vector<Line> line(kRoom);
    std::vector<double> a(kRoom + kTail, kMark), b(kRoom + kTail, kMark);
    const size_t got =
        bwcli::pair_windows(isa, t.begin(), &p, t.end(), kRoom, line.data(), a.data(), b.data());
    for (size_t i = kRoom; i < kRoom + kTail; i++) EXPECT_TRUE(a[i] == kMark && b[i] == kMark);
    EXPECT_LE(got, kRoom);
    for (size_t i = 0; i < got; i++) {
      r.lines.push_back(line[i]);
      r.first.push_back(a[i]);
      r.second.push_back(b[i]);
    }
    if (got == 0) {
      r.stops++;
      p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(t.end() - p)));
      if (p == nullptr) break;
      p++;
    }
  }
  return r;
}

bool Digits(const std::string &s, size_t from, size_t to) {
  if (to <= from || to - from > 8) return false;
  for (size_t i = from; i < to; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// [-]D.D with 1 to 8 digits on each side, below 2^53 as an integer.
bool PlainField(const std::string &f) {
  const size_t neg = !f.empty() && f[0] == '-', pt = f.find('.');
  if (pt == std::string::npos || !Digits(f, neg, pt) || !Digits(f, pt + 1, f.size())) return false;
  const std::string d = f.substr(neg, pt - neg) + f.substr(pt + 1);
  return std::stoull(d) < (uint64_t{1} << 53);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// Checks that line i of r is a line of the form in the text, read right.
void ExpectTakenRight(const std::string &text, const Taken &r, size_t i) {
  const Line &l = r.lines[i];
  ASSERT_TRUE(l.off == 0 || text[l.off - 1] == '\n') << "line " << i << " at " << l.off;
  const size_t nl = text.find('\n', l.off);
  ASSERT_NE(nl, std::string::npos);
  std::string line = text.substr(l.off, nl - l.off);
  SCOPED_TRACE("\"" + line + "\"");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  EXPECT_EQ(l.len, line.size());
  const size_t sep = line.find_first_of(" \t,");
  ASSERT_NE(sep, std::string::npos);
  const std::string f1 = line.substr(0, sep), f2 = line.substr(sep + 1);
  ASSERT_TRUE(PlainField(f1) && PlainField(f2));
  EXPECT_EQ(l.sep, line[sep] == ',' ? ',' : '\t');
  double a = 0, b = 0;
  std::from_chars(f1.data(), f1.data() + f1.size(), a);
  std::from_chars(f2.data(), f2.data() + f2.size(), b);
  EXPECT_TRUE(SameBits(r.first[i], a));
  EXPECT_TRUE(SameBits(r.second[i], b));
}

void ExpectAllTakenRight(const std::string &text, const Taken &r) {
  for (size_t i = 0; i < r.lines.size(); i++) {
    ExpectTakenRight(text, r, i);
    if (i > 0) {
      ASSERT_GT(r.lines[i].off, r.lines[i - 1].off);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

std::string Digits(std::mt19937_64 &rng, int n) {
  std::string d;
  for (int k = 0; k < n; k++) d += static_cast<char>('0' + rng() % 10);
  return d;
}

// A line of the form: every count of digits, sign, separator and end
// (sixteen digits begin with at most 8: below 2^53).
std::string PlainLine(std::mt19937_64 &rng) {
  std::string line;
  for (int f = 0; f < 2; f++) {
    if (f == 1) line += " \t,"[rng() % 3];
    if (rng() % 3 == 0) line += '-';
    const int whole = 1 + static_cast<int>(rng() % 8), places = 1 + static_cast<int>(rng() % 8);
    std::string w = Digits(rng, whole);
    if (whole + places == 16 && w[0] == '9') w[0] = '8';
    line += w + "." + Digits(rng, places);
  }
  return line + (rng() % 5 == 0 ? "\r\n" : "\n");
}

// Lines that are not of the form, or only just are.
const char *const kOtherLines[] = {
    "1.5 2.5 7\n",
    "1.5,2.5,buoy\n",
    " 1.5 2.5\n",
    "1.5  2.5\n",
    "1.5 , 2.5\n",
    "1 2\n",
    "1.5 2\n",
    "1 2.5\n",
    "+1.5 2.5\n",
    "1.5 +2.5\n",
    "--1.5 2.5\n",
    "1.5 --2.5\n",
    "-.5 1.5\n",
    ".5 1.5\n",
    "5. 1.5\n",
    "1.5 2.\n",
    "1.5.3 2.5\n",
    "1.5 2.5.3\n",
    "1.5e1 2.5\n",
    "1.5;2.5\n",
    "1.5 2.5#\n",
    "1.5 2.5\r\r\n",
    "1.5\r 2.5\n",
    "1.5\r2.5\n",
    "1-5.5 2.5\n",
    "1.5-2.5 1.5\n",
    "1.5 2-5.5\n",
    "# 1.5 2.5\n",
    "\n",
    "\r\n",
    "1.5\x80 2.5\n",
    "1.5 2.5-\n",
    "123456789.5 1.5\n",
    "1.123456789 2.5\n",
    "1.5 123456789.5\n",
    "1.5 2.123456789\n",
    "99999999.99999999 1.5\n",
    "90071992.54740993 1.5\n",   // 2^53 + 1
    "1.5 -90071992.54740992\n",  // 2^53
    "90071992.54740991 -0.0\n",  // 2^53 - 1: of the form
    "-0.0,-0.0\r\n",
    "12345678.12345678\t-12345678.12345678\n",
    "1.1 1.1\n",  // the shortest line of the form
};

// A line that the reading may or may not take: one of the list, or a line
// of the form with one byte changed or added.
std::string OtherLine(std::mt19937_64 &rng) {
  if (rng() % 2 == 0) return kOtherLines[rng() % (sizeof kOtherLines / sizeof *kOtherLines)];
  std::string line = PlainLine(rng);
  const char *const kBytes = "0123456789.-, \t\r\nx#+e";
  const size_t at = rng() % line.size();
  const char c = kBytes[rng() % std::strlen(kBytes)];
  if (rng() % 2 == 0)
    line[at] = c;
  else
    line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
  if (line.back() != '\n') line += '\n';
  return line;
}

TEST(PairRun, TakesEveryWindowOfPlainLines) {
  std::mt19937_64 rng(25);
  for (bwcli::PairIsa isa : Isas()) {
    SCOPED_TRACE(Name(isa));
    for (int round = 0; round < 300; round++) {
      std::string text;
      const int lines = 1 + static_cast<int>(rng() % 200);
      for (int i = 0; i < lines; i++) text += PlainLine(rng);
      const Text t(text);
      const Taken r = ReadAll(isa, t);
      ExpectAllTakenRight(text, r);
      // Every line is taken but those of the last window's bytes.
      EXPECT_EQ(r.stops, 0u);
      size_t read = 0;
      if (!r.lines.empty()) read = text.find('\n', r.lines.back().off) + 1;
      EXPECT_LT(text.size() - read, static_cast<size_t>(bwcli::kPairWindow));
      if (HasFailure()) return;
    }
  }
}

// Other lines among plain ones, at every place in a window (after 0 to 7
// lines of 8 bytes), and random texts of both: whatever is taken is right,
// and the plain lines away from the others are taken.
TEST(PairRun, TakesOnlyLinesOfTheFormAmongOthers) {
  for (bwcli::PairIsa isa : Isas()) {
    SCOPED_TRACE(Name(isa));
    for (const char *other : kOtherLines)
      for (int before = 0; before < 8; before++) {
        SCOPED_TRACE(std::string("\"") + other + "\" after " + std::to_string(before));
        std::string text;
        for (int i = 0; i < 16 + before; i++) text += "1.1 2.2\n";
        text += other;
        for (int i = 0; i < 24; i++) text += "-3.3,4.4\r\n";
        const Text t(text);
        const Taken r = ReadAll(isa, t);
        ExpectAllTakenRight(text, r);
        // The first two windows are plain.
        ASSERT_GE(r.lines.size(), 16u);
        if (HasFailure()) return;
      }
    std::mt19937_64 rng(7);
    size_t taken = 0, plain = 0;
    for (int round = 0; round < 2000; round++) {
      std::string text;
      const int lines = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < lines; i++) {
        const bool odd = rng() % 6 == 0;
        text += odd ? OtherLine(rng) : PlainLine(rng);
        plain += !odd;
      }
      const Text t(text);
      const Taken r = ReadAll(isa, t);
      ExpectAllTakenRight(text, r);
      taken += r.lines.size();
      if (HasFailure()) return;
    }
    EXPECT_GT(taken, plain / 4);
  }
}

// A value of 2^53 or more stops the reading at its own line: the lines
// before it in its window are taken.
TEST(PairRun, StopsAtTheLineWhoseValueIsTooLarge) {
  for (bwcli::PairIsa isa : Isas()) {
    SCOPED_TRACE(Name(isa));
    for (int before = 0; before < 7; before++)
      for (int field = 0; field < 2; field++) {
        std::string text;
        for (int i = 0; i < 8 + before; i++) text += "1.1 2.2\n";
        text += field == 0 ? "90071992.54740993 1.5\n" : "1.5 -99999999.99999999\n";
        for (int i = 0; i < 12; i++) text += "5.5 6.6\n";
        const Text t(text);
        const char *p = t.begin();
        Line line[64];
        double a[64], b[64];
        const size_t got = bwcli::pair_windows(isa, t.begin(), &p, t.end(), 64, line, a, b);
        EXPECT_EQ(got, static_cast<size_t>(8 + before));
        EXPECT_EQ(p - t.begin(), 8 * (8 + before));
      }
  }
}

}  // namespace
