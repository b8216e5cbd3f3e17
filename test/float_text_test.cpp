// The program prints a float exactly as std::to_chars prints it. A sweep
// over every finite float runs with BW_FLOAT_TEXT_ALL=1 (about 5 CPU
// minutes); by default a stride of them, the edge cases and random ones.
#include "../tools/float_text.h"

#include <gtest/gtest.h>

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

TEST(FloatText, StrideOfAllFloatsAndRandomOnesAsToChars) {
  const bool all = std::getenv("BW_FLOAT_TEXT_ALL") != nullptr;
  const uint64_t step = all ? 1 : 4099;
  const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<std::string> found(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back(
        [&, t] { found[t] = first_difference(t * step, uint64_t{1} << 32, step * threads); });
  for (std::thread &t : pool) t.join();
  for (const std::string &f : found) EXPECT_EQ(f, "");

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

}  // namespace
