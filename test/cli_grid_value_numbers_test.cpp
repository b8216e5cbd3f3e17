// brindlewick grid value reads plain decimals by hand and other numbers
// with std::from_chars: a position gives the same answer, to the last bit of
// a bilinear double, however it is spelled.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

class CliGridValueNumbersTest : public bwtest::TempDirTest {};

// The value column of every line (after the last tab or comma).
std::vector<std::string> Values(const std::string &out) {
  std::vector<std::string> v;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);)
    v.push_back(line.substr(line.find_last_of("\t,") + 1));
  return v;
}

// A global lat/lon grid of 1-degree cells without fill, of double values.
bwtest::GridLayout WholeDegreeGrid(std::function<double(size_t, size_t)> value) {
  bwtest::GridLayout g;
  g.time_dim = false;
  g.row_dim = "lat";
  g.col_dim = "lon";
  g.lat_name = "lat";
  g.lon_name = "lon";
  g.lat_values = bwtest::Range(-89.5, 1, 180);
  g.lon_values = bwtest::Range(-179.5, 1, 360);
  g.fill.reset();
  g.value = std::move(value);
  return g;
}

TEST_F(CliGridValueNumbersTest, EverySpellingOfAPositionGivesTheSameAnswer) {
  // Double cells that vary in both directions: a bilinear answer moves with
  // the last bit of its position.
  const std::string grid = tmp.file("grid.nc");
  bwtest::MakeGrid(grid, WholeDegreeGrid([](size_t r, size_t c) {
                     return std::sin(r * 0.37) * 1000 + std::cos(c * 0.11) * 7;
                   }));

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-89, 89), lon(-179, 179);
  // The same positions: plain decimals (read by hand), then spelled so that
  // std::from_chars reads them (an exponent, more than 19 digits, a '+').
  std::string plain, other;
  char a[64], b[64];
  for (int k = 0; k < 3000; k++) {
    const double x = lat(rng), y = lon(rng);
    const int digits = 1 + k % 17;
    std::snprintf(a, sizeof a, "%.*f", digits, x);
    std::snprintf(b, sizeof b, "%.*f", digits, y);
    const char *sep = k % 3 == 0 ? "," : k % 3 == 1 ? "\t" : "  ";
    plain += std::string(a) + sep + b + "\n";
    switch (k % 3) {
      case 0:
        other += std::string(a) + "e0" + sep + b + "E+00\n";
        break;
      case 1:
        other += std::string(a) + "00000000000000000000" + sep + b + "00000000000000000000\n";
        break;
      default:
        other += (x < 0 ? std::string(a) : "+" + std::string(a)) + sep + b + "e-0\n";
        break;
    }
  }
  for (const char *method : {"bilinear", "nearest"}) {
    const std::string args = std::string("grid value ") + grid + " --method " + method;
    bwtest::ProgramRun p = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, plain);
    bwtest::ProgramRun q = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, other);
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(q.status, 0) << q.err;
    const std::vector<std::string> vp = Values(p.out), vq = Values(q.out);
    ASSERT_EQ(vp.size(), 3000u);
    ASSERT_EQ(vp, vq) << method;
  }
}

// A line is read alike wherever it sits in the input: with more input after
// it (where the quick reading of the common forms may take it) and as the
// last line (where only the general reading does). Every form of a line and
// every malformed one give the same output, message and status both ways.
TEST_F(CliGridValueNumbersTest, ALineReadsAlikeWithAndWithoutInputAfterIt) {
  const std::string grid = tmp.file("grid.nc");
  bwtest::MakeGrid(grid, WholeDegreeGrid([](size_t r, size_t c) { return r * 1000.0 + c; }));
  const char *const lines[] = {
      "10.5 20.25",
      "-10.5\t-20.25",
      "  10.5 ,  20.25",
      "10.5,20.25,buoy 7",
      "10.5 20.25\r",
      "10.5 20.25 \r",
      "-0.0 -0.0",
      "1234567.5 1.1234567",
      "12345678.5 1",
      "1.12345678 2",
      "12.123456789012345 -45.98765432101234",
      "1.1234567890123456 2",
      "+10 20",
      "10 +20",
      "1e1 20",
      "10 2e1",
      "5. 20",
      ".5 20",
      "10 20x",
      "10x 20",
      "10,",
      "10 ",
      "10",
      "10 ,",
      "10,,20",
      "1.5.3 2",
      "10 20\r\r",
      "10 20\t\tmore",
      "-- 20",
      "- 20",
      "10 -",
      "# 10 20",
      "   ",
      "10\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t2"
      "0",
  };
  const std::string after = "# " + std::string(100, 'x') + "\n";
  for (const char *line : lines)
    for (const char *opts : {"", " --lonlat --status"}) {
      SCOPED_TRACE(std::string("\"") + line + "\"" + opts);
      const std::string args = "grid value " + grid + opts;
      bwtest::ProgramRun last = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, line);
      bwtest::ProgramRun inner =
          bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, std::string(line) + "\n" + after);
      EXPECT_EQ(inner.status, last.status);
      EXPECT_EQ(inner.err, last.err);
      EXPECT_EQ(inner.out, last.status == 0 ? last.out + after : last.out);
    }
}

}  // namespace
