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
      "92.575226 15.842621",
      "92.575226,-15.842621,buoy 7",
      "-0.5\t-0.25",
      "12345678.12345678 1.5",
      "99999999.99999999 1.5",
      "1.5 900719.925474099",
      "123456789.5 1.5",
      "1.5 2.5 \r",
      "1.5 2.5\r\r",
      "1.5\r2.5",
      "1.5 , 2.5",
      "1.5 2.",
      "1.5 -.5",
      "1.5 2.5e",
      "1.5 2.5.3",
      "1234567.1234567 1234567.1234567",
      "1234567.1234567 12345678.1234567",
      "1-5.5 2.5",
      "1.5 2-5.5",
      "1.5 2.5-",
      "90071992.54740993 1.5",
      "1.5 -90071992.54740991",
      "10\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t2"
      "0",
  };
  const std::string after = "# " + std::string(100, 'x') + "\n";
  // A line before it too: a line at the start of the input is not read the
  // quickest way. Its messages then name the next line.
  const std::string before = "0.5 0.5\n";
  for (const char *opts : {"", " --lonlat --status"}) {
    const std::string args = "grid value " + grid + opts;
    const bwtest::ProgramRun lead = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, before);
    for (const char *line : lines) {
      SCOPED_TRACE(std::string("\"") + line + "\"" + opts);
      bwtest::ProgramRun last = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, line);
      bwtest::ProgramRun inner =
          bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, std::string(line) + "\n" + after);
      EXPECT_EQ(inner.status, last.status);
      EXPECT_EQ(inner.err, last.err);
      EXPECT_EQ(inner.out, last.status == 0 ? last.out + after : last.out);
      bwtest::ProgramRun second =
          bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, before + line + "\n" + after);
      std::string err = last.err;
      const std::string first = "standard input line 1";
      if (err.find(first) != std::string::npos)
        err.replace(err.find(first), first.size(), "standard input line 2");
      EXPECT_EQ(second.status, last.status);
      EXPECT_EQ(second.err, err);
      EXPECT_EQ(second.out, lead.out + (last.status == 0 ? last.out + after : last.out));
    }
  }
}

// The common record is read in runs of lines: every other kind of line,
// among them and at the ends of runs, reads as it does when the records
// around it are spelled for the general reading, and a malformed one names
// its own line.
TEST_F(CliGridValueNumbersTest, EveryLineReadsAlikeAmongRunsOfRecords) {
  const std::string grid = tmp.file("grid.nc");
  bwtest::MakeGrid(grid, WholeDegreeGrid([](size_t r, size_t c) {
                     return std::sin(r * 0.37) * 1000 + std::cos(c * 0.11) * 7;
                   }));
  const char *const odd[] = {"# a comment",
                             "",
                             "10 20",
                             "10.5 20.25 buoy",
                             " 10.5 20.25",
                             "10.5  20.25",
                             "10.5 , 20.25",
                             "1.5 2.5\r",
                             "10.123456789 20.5",
                             "99999999.99999999 1.5",
                             "1.5\t-2.5 7",
                             "1.5,2.5,",
                             "-1.5 90071992.54740993",
                             "90071992.54740991 -12345678.12345678",
                             "1.1 1.1"};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> lat(-89, 89), lon(-179, 179);
  // The same lines twice: the records as they are, and spelled with an
  // exponent, which only the general reading takes. Then enough of them for
  // several segments of standard input, read by two workers: the lines at
  // the segments' ends read alike too.
  std::vector<std::string> lines;
  std::string quick, general;
  char a[64], b[64];
  for (const int count : {60000, 1300}) {
    lines.clear();
    quick.clear();
    general.clear();
    for (int k = 0; k < count; k++) {
      if (k % 97 == 0 || k == 255 || k == 256 || k == 257 || k == 511 || k == 512 ||
          k == count - 1) {
        lines.push_back(odd[k % (sizeof odd / sizeof *odd)]);
        quick += lines.back() + "\n";
        general += lines.back() + "\n";
        continue;
      }
      std::snprintf(a, sizeof a, "%.*f", 1 + k % 8, lat(rng));
      std::snprintf(b, sizeof b, "%.*f", 1 + k % 7, lon(rng));
      const char *sep = k % 3 == 0 ? "," : k % 3 == 1 ? "\t" : " ";
      lines.push_back(std::string(a) + sep + b);
      quick += lines.back() + (k % 5 == 0 ? "\r\n" : "\n");
      general += std::string(a) + "e0" + sep + b + "e0\n";
    }
    for (const char *method : {"bilinear", "nearest"}) {
      SCOPED_TRACE(std::string(method) + ", " + std::to_string(count) + " lines");
      const std::string args = "grid value " + grid + " --method " + method;
      const std::string threads = count > 1300 ? "BRINDLEWICK_THREADS=2 " : "";
      bwtest::ProgramRun q = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, quick, threads);
      bwtest::ProgramRun g = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, general, threads);
      ASSERT_EQ(q.status, 0) << q.err;
      ASSERT_EQ(g.status, 0) << g.err;
      const std::vector<std::string> vg = Values(g.out);
      ASSERT_EQ(vg.size(), lines.size());
      std::string want;
      for (size_t i = 0; i < lines.size(); i++) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') {
          want += line + "\n";
          continue;
        }
        const size_t end = line.find_first_not_of(" \t", line.find_first_of(" \t,"));
        want += line + (line[end] == ',' ? "," : "\t") + vg[i] + "\n";
      }
      EXPECT_EQ(q.out, want);
    }
  }
  // A malformed line in the middle of a run: the lines before it written.
  const size_t bad = 700;
  std::string head;
  for (size_t i = 0; i < bad; i++) head += lines[i] + "\n";
  std::string text = head + "1.5 x\n" + quick;
  bwtest::ProgramRun full = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, "grid value " + grid, quick);
  bwtest::ProgramRun r = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, "grid value " + grid, text);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "brindlewick: standard input line " + std::to_string(bad + 1) +
                       ", field 2 (LON): \"x\" is not a number\n");
  size_t at = 0;
  for (size_t i = 0; i < bad; i++) at = full.out.find('\n', at) + 1;
  EXPECT_EQ(r.out, full.out.substr(0, at));
}

}  // namespace
