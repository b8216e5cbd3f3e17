// The program prints a float exactly as std::to_chars prints it. A sweep
// over every finite float runs with BW_FLOAT_TEXT_ALL=1 (about 5 CPU
// minutes); by default a stride of them, the edge cases and random ones.
#include "../tools/float_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The first float of bits at or after `from` (stepping by `step`) whose text
// differs from std::to_chars's, as "bits: ours vs theirs"; "" when none.
std::string first_difference(uint64_t from, uint64_t to, uint64_t step) {
  char a[64], b[64];
  for (uint64_t u = from; u < to; u += step) {
    const uint32_t bits = static_cast<uint32_t>(u);
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) continue;
    char *ea = bwcli::float_text(a, f);
    char *eb = std::to_chars(b, b + sizeof b, f).ptr;
    if (std::string(a, ea) != std::string(b, eb))
      return std::to_string(bits) + ": " + std::string(a, ea) + " vs " + std::string(b, eb);
  }
  return "";
}

TEST(FloatText, EdgeCasesAsToChars) {
  const float cases[] = {
      0.0f,        -0.0f,        1.0f,       -1.0f,        0.1f,          0.5f,
      9.5f,        10.0f,        1e-3f,      1.25e-4f,     1e-4f,         9.999999e-5f,
      1e-5f,       123456.7f,    1234567.0f, 1e6f,         1e7f,          16777216.0f,
      67108952.0f, 123456790.0f, 1e10f,      1.5e10f,      3.0e12f,       1e13f,
      FLT_MAX,     -FLT_MAX,     FLT_MIN,    FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-38f,
      2.5e-39f,    10.178922f,   -2.256161f, 6.51265f,     999999.94f,    1e38f};
  for (float f : cases) {
    char a[64], b[64];
    const std::string ours(a, bwcli::float_text(a, f));
    const std::string theirs(b, std::to_chars(b, b + sizeof b, f).ptr);
    EXPECT_EQ(ours, theirs) << f;
  }
}

// check(from, to, step) over every float's bits (BW_FLOAT_TEXT_ALL=1) or
// every stride-th, in parts on several threads: what each part found.
std::vector<std::string> OnFloats(uint64_t stride,
                                  std::string (*check)(uint64_t, uint64_t, uint64_t)) {
  const uint64_t step = std::getenv("BW_FLOAT_TEXT_ALL") != nullptr ? 1 : stride;
  const uint64_t end = uint64_t{1} << 32;
  const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  const uint64_t part = (end / threads + step - 1) / step * step;
  std::vector<std::string> found(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&, t] { found[t] = check(t * part, std::min(end, (t + 1) * part), step); });
  for (std::thread &t : pool) t.join();
  return found;
}

TEST(FloatText, StrideOfAllFloatsAndRandomOnesAsToChars) {
  for (const std::string &f : OnFloats(4099, first_difference)) EXPECT_EQ(f, "");

  // Whole numbers around 2^24..2^47, where the fixed form keeps the exact
  // digits, and values of every magnitude.
  EXPECT_EQ(first_difference(0x4B800000u, 0x4B800000u + 200000, 1), "");
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint32_t> bits;
  char a[64], b[64];
  for (int i = 0; i < 1000000; i++) {
    const uint32_t u = bits(gen);
    float f;
    std::memcpy(&f, &u, 4);
    if (!std::isfinite(f)) continue;
    const std::string ours(a, bwcli::float_text(a, f));
    const std::string theirs(b, std::to_chars(b, b + sizeof b, f).ptr);
    ASSERT_EQ(ours, theirs) << u;
    ASSERT_LE(ours.size(), 16u);
  }
}

TEST(FloatText, AFloatVariablesValueBeyondAFloatPrintsAsADouble) {
  // A packed or blended value of a float variable may leave a float's
  // range: it keeps its double's text rather than becoming inf.
  const double cases[] = {1e39, -4e38, 3.4028235677973366e38, 3.4028234663852886e38, 24.93, -0.0};
  for (double v : cases) {
    char a[64], b[64];
    const std::string ours(a, bwcli::float_value_text(a, v));
    const std::string theirs =
        std::fabs(v) <= 3.4028234663852886e38
            ? std::string(b, std::to_chars(b, b + sizeof b, static_cast<float>(v)).ptr)
            : std::string(b, std::to_chars(b, b + sizeof b, v).ptr);
    EXPECT_EQ(ours, theirs) << v;
  }
  char a[64];
  EXPECT_EQ(std::string(a, bwcli::float_value_text(a, 1e39)), "1e+39");
}

// The decimals of many floats at once (eight to an instruction where the
// processor has AVX-512) are Dragonbox's one at a time: every finite float
// with BW_FLOAT_TEXT_ALL=1, else a stride of them and the edge cases; and
// their text is float_text's.
std::atomic<uint64_t> g_words{0};  // floats whose words were checked

std::string first_decimal_difference(uint64_t from, uint64_t to, uint64_t step) {
  constexpr size_t kRun = 1024;
  float f[kRun];
  uint32_t sig[kRun];
  int32_t exp[kRun];
  uint64_t head[kRun], tail[kRun];
  uint8_t point[kRun], len[kRun];
  bwcli::FloatWords words{head, tail, point, len};
  for (uint64_t u = from; u < to;) {
    size_t n = 0;
    for (; n < kRun && u < to; u += step) {
      const uint32_t bits = static_cast<uint32_t>(u);
      std::memcpy(&f[n++], &bits, 4);
    }
    bwcli::float_decimals(f, n, sig, exp, &words);
    for (size_t i = 0; i < n; i++) {
      if (len[i] != 0) {
        // The words, laid out as the program lays them out.
        char a[64], b[64];
        char *p = a;
        *p = '-';
        p += std::signbit(f[i]) ? 1 : 0;
        std::memcpy(p, &head[i], 8);
        std::memcpy(p + point[i] + 1, &tail[i], 8);
        const std::string ours(a, p + len[i]);
        const std::string theirs(b, bwcli::float_text(b, f[i]));
        if (ours != theirs) return std::to_string(u) + ": words " + ours + " vs " + theirs;
        g_words.fetch_add(1, std::memory_order_relaxed);
      }
      uint32_t want_sig = 0;
      int want_exp = 0;
      if (std::isfinite(f[i]) && f[i] != 0) {
        const auto d = jkj::dragonbox::to_decimal(f[i], jkj::dragonbox::policy::sign::ignore);
        want_sig = d.significand;
        want_exp = d.exponent;
      }
      if (sig[i] != want_sig || exp[i] != want_exp) {
        uint32_t bits;
        std::memcpy(&bits, &f[i], 4);
        return std::to_string(bits) + ": " + std::to_string(sig[i]) + "e" + std::to_string(exp[i]) +
               " vs " + std::to_string(want_sig) + "e" + std::to_string(want_exp);
      }
    }
  }
  return "";
}

TEST(FloatText, DecimalsOfManyFloatsAtOnceAsOneAtATime) {
  for (const std::string &f : OnFloats(997, first_decimal_difference)) EXPECT_EQ(f, "");
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    EXPECT_GT(g_words.load(), 100000u);  // the common form, eight at a time
  }
  // Every power of two, subnormals, both zeros, infinities and NaN among
  // ordinary floats, in every lane; and the text made from the decimals.
  std::vector<float> f = {0.0f,          -0.0f,      FLT_MIN,
                          FLT_TRUE_MIN,  -FLT_MAX,   1.0f,
                          0.5f,          2.0f,       std::numeric_limits<float>::infinity(),
                          std::nanf(""), 10.178922f, 6.51265f,
                          1e-3f,         123456.7f,  67108952.0f,
                          3e12f};
  for (int e = -149; e <= 127; e++) f.push_back(std::ldexp(1.0f, e));
  std::vector<uint32_t> sig(f.size());
  std::vector<int32_t> exp(f.size());
  bwcli::float_decimals(f.data(), f.size(), sig.data(), exp.data());
  for (size_t i = 0; i < f.size(); i++) {
    if (!std::isfinite(f[i]) || f[i] == 0) {
      EXPECT_EQ(sig[i], 0u) << i;
      continue;
    }
    char a[64], b[64];
    const std::string ours(a, bwcli::float_text_of(a, f[i], sig[i], exp[i]));
    EXPECT_EQ(ours, std::string(b, bwcli::float_text(b, f[i]))) << f[i];
  }
}

}  // namespace
