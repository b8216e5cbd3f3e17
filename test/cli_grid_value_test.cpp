// brindlewick grid value on inputs of many segments, run as real processes:
// the same bytes whatever the threads and the budget, failures with their
// line numbers across segments, the budget's option and variable, and the
// chunks read (counted with strace) that must not grow with the input.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

struct CliRun {
  int status;
  std::string out, err;
};

CliRun Cli(const bwtest::TempDir &tmp, const std::string &args, const std::string &input = "",
           const std::string &env = "") {
  bwtest::ProgramRun p = bwtest::RunProgram(tmp, BRINDLEWICK_CLI, args, input, env);
  return {p.status, p.out, p.err};
}

// A global float grid of 1-degree cells in deflated chunks (45 x 45 by
// default: 32 of them), sst = row * 1000 + column / 7, with a _FillValue in a few cells;
// ice = row.
std::string MakeChunkedGrid(const bwtest::TempDir &tmp, size_t chunk_rows = 45,
                            size_t chunk_cols = 45) {
  const size_t rows = 180, cols = 360;
  std::string path = tmp.file("chunked_" + std::to_string(chunk_rows) + ".nc");
  int ncid = bwtest::CreateNc4(path);
  int dims[2], latv, lonv, sst, ice;
  nc_def_dim(ncid, "lat", rows, &dims[0]);
  nc_def_dim(ncid, "lon", cols, &dims[1]);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dims[0], &latv);
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dims[1], &lonv);
  nc_put_att_text(ncid, latv, "units", 13, "degrees_north");
  nc_put_att_text(ncid, lonv, "units", 12, "degrees_east");
  const size_t chunk[2] = {chunk_rows, chunk_cols};
  for (int *id : {&sst, &ice}) {
    nc_def_var(ncid, id == &sst ? "sst" : "ice", NC_FLOAT, 2, dims, id);
    nc_def_var_chunking(ncid, *id, NC_CHUNKED, chunk);
    nc_def_var_deflate(ncid, *id, 1, 1, 4);
  }
  const float fill = -999;
  nc_put_att_float(ncid, sst, "_FillValue", NC_FLOAT, 1, &fill);
  nc_enddef(ncid);
  std::vector<double> la(rows), lo(cols);
  for (size_t r = 0; r < rows; r++) la[r] = -89.5 + static_cast<double>(r);
  for (size_t c = 0; c < cols; c++) lo[c] = -179.5 + static_cast<double>(c);
  nc_put_var_double(ncid, latv, la.data());
  nc_put_var_double(ncid, lonv, lo.data());
  std::vector<float> s(rows * cols), i(rows * cols);
  for (size_t r = 0; r < rows; r++)
    for (size_t c = 0; c < cols; c++) {
      s[r * cols + c] = (r * 7 + c) % 97 == 0 ? fill : static_cast<float>(r * 1000 + c / 7.0);
      i[r * cols + c] = static_cast<float>(r);
    }
  nc_put_var_float(ncid, sst, s.data());
  nc_put_var_float(ncid, ice, i.data());
  nc_close(ncid);
  return path;
}

// n lines of random records in every form the reader takes, with comments,
// blank lines, CRLF line ends and a CSV header of two lines; the last line
// has no line end.
std::string MixedRecords(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> lat(-95, 95), lon(-400, 400);
  std::ostringstream s;
  s.precision(9);
  s << "# positions\nlat,lon,name\n";
  for (size_t k = 0; k < n; k++) {
    switch (rng() % 8) {
      case 0:
        s << "# comment " << k << "\n";
        break;
      case 1:
        s << (k % 2 ? "\n" : "  \t\r\n");
        break;
      case 2:
        s << lat(rng) << "," << lon(rng) << ",buoy " << k << "\r\n";
        break;
      case 3:
        s << "  " << lat(rng) << "\t" << lon(rng) << "  trailing words\n";
        break;
      case 4:
        s << "+" << static_cast<int>(std::fabs(lat(rng))) << " , " << lon(rng) << "\n";
        break;
      default:
        s << lat(rng) << " " << lon(rng) << "\n";
        break;
    }
  }
  s << "12.5 40.5";
  return s.str();
}

class CliGridValueTest : public bwtest::TempDirTest {};

// Inputs of several segments come out byte for byte alike on one thread and
// on many, with the whole grid held and in sorted blocks of tiles (one
// block or several), and as the pieces of the input give them one by one.
TEST_F(CliGridValueTest, SameBytesWhateverTheThreadsAndTheBudget) {
  std::string grid = MakeChunkedGrid(tmp);
  const std::string text = MixedRecords(400000, 7);
  ASSERT_GT(text.size(), size_t{6} << 20);
  bwtest::WriteFile(tmp.file("in.txt"), text);
  struct Variant {
    const char *name, *env, *args;
  };
  const Variant variants[] = {
      {"one thread", "BRINDLEWICK_THREADS=1 ", ""},
      {"five threads", "BRINDLEWICK_THREADS=5 ", ""},
      {"tiles, one block", "BRINDLEWICK_THREADS=3 ", " --budget 256k"},
      {"tiles, blocks of 1 MiB", "BRINDLEWICK_THREADS=2 BRINDLEWICK_GRID_VALUE_BLOCK_BYTES=1M ",
       " --budget 64k"},
      {"budget from the environment", "BRINDLEWICK_GRID_SAMPLE_BYTES=100k ", ""},
  };
  for (const char *method : {"nearest", "bilinear"}) {
    SCOPED_TRACE(method);
    const std::string args = "grid value " + grid + " --var sst --var ice --status --header 2 " +
                             "--method " + method + " < " + tmp.file("in.txt");
    std::string first;
    for (const Variant &v : variants) {
      SCOPED_TRACE(v.name);
      CliRun r = Cli(tmp, args + v.args, "", v.env);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (first.empty())
        first = r.out;
      else
        EXPECT_TRUE(r.out == first);
    }
    // The same lines in pieces smaller than a segment, each answered alone.
    std::string pieces;
    size_t at = 0, k = 0;
    while (at < text.size()) {
      size_t end = std::min(text.size(), at + (size_t{1} << 20));
      end = end == text.size() ? end : text.find('\n', end) + 1;
      const std::string piece = tmp.file("piece" + std::to_string(k++));
      bwtest::WriteFile(piece, text.substr(at, end - at));
      CliRun r = Cli(tmp, "grid value " + grid + " --var sst --var ice --status --method " +
                              method + (at == 0 ? " --header 2" : "") + " < " + piece);
      ASSERT_EQ(r.status, 0) << r.err;
      pieces += r.out;
      at = end;
    }
    EXPECT_TRUE(pieces == first);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'),
              std::count(text.begin(), text.end(), '\n') + 1);
  }
}

TEST_F(CliGridValueTest, BinaryRecordsAlikeWhateverTheThreadsAndTheBudget) {
  std::string grid = MakeChunkedGrid(tmp);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> pos(-200, 200);
  std::string in(16 * 300001, '\0');
  for (size_t k = 0; k < in.size() / 8; k++) {
    const double d = k == 5 ? std::nan("") : pos(rng);
    std::memcpy(&in[8 * k], &d, 8);
  }
  bwtest::WriteFile(tmp.file("in.bin"), in);
  const std::string args =
      "grid value " + grid + " --binary --var sst --var ice < " + tmp.file("in.bin");
  CliRun one = Cli(tmp, args, "", "BRINDLEWICK_THREADS=1 ");
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.out.size(), size_t{32} * 300001);
  EXPECT_EQ(one.out.substr(0, 16), in.substr(0, 16));
  for (const char *extra : {"", " --budget 64k"}) {
    CliRun many = Cli(tmp, args + extra, "", "BRINDLEWICK_THREADS=6 ");
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_TRUE(many.out == one.out) << extra;
  }
  // A partial record at the end: every whole one is answered first.
  bwtest::WriteFile(tmp.file("partial.bin"), in + "abc");
  CliRun p =
      Cli(tmp, "grid value " + grid + " --binary --var sst --var ice < " + tmp.file("partial.bin"));
  EXPECT_EQ(p.status, 2);
  EXPECT_TRUE(p.out == one.out);
  EXPECT_EQ(p.err,
            "brindlewick: standard input: 3 bytes after the last whole record (records are two "
            "8-byte doubles)\n");
}

// A failure deep in the input names its line, and every line before it is
// answered, in both ways of answering.
TEST_F(CliGridValueTest, FailuresAcrossSegmentsNameTheirLine) {
  std::string grid = MakeChunkedGrid(tmp);
  std::string good = MixedRecords(300000, 11);
  good.resize(good.rfind('\n') + 1);
  const size_t lines = static_cast<size_t>(std::count(good.begin(), good.end(), '\n'));
  bwtest::WriteFile(tmp.file("good.txt"), good);
  struct Case {
    const char *name;
    std::string answered, tail, err;  // answered: the lines of the tail before the failure
  };
  const Case cases[] = {
      {"malformed", "10 20\n", "10 east\n30 40\n",
       "standard input line " + std::to_string(lines + 2) +
           ", field 2 (LON): \"east\" is not a number"},
      {"too long, ended", "", std::string(1 << 21, '7') + "\n1 2\n",
       "standard input line " + std::to_string(lines + 1) + ": longer than 1048576 bytes"},
      {"too long, unended", "5 5\n", std::string(3 << 20, '8'),
       "standard input line " + std::to_string(lines + 2) + ": longer than 1048576 bytes"},
  };
  for (const char *budget : {"", " --budget 64k"}) {
    const std::string args = "grid value " + grid + " --header 2" + budget + " < ";
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + budget);
      bwtest::WriteFile(tmp.file("bad.txt"), good + c.answered + c.tail);
      bwtest::WriteFile(tmp.file("before.txt"), good + c.answered);
      CliRun before = Cli(tmp, args + tmp.file("before.txt"));
      ASSERT_EQ(before.status, 0) << before.err;
      CliRun r = Cli(tmp, args + tmp.file("bad.txt"));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "brindlewick: " + c.err + "\n");
      EXPECT_TRUE(r.out == before.out);
    }
  }
}

TEST_F(CliGridValueTest, BudgetOptionAndVariable) {
  std::string grid = MakeChunkedGrid(tmp);
  CliRun plain = Cli(tmp, "grid value " + grid + " 10.5 20.5");
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char *good : {"65536", "512k", "64M", "1G", "3K"}) {
    SCOPED_TRACE(good);
    CliRun r = Cli(tmp, "grid value " + grid + " --budget " + good + " 10.5 20.5");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    CliRun e = Cli(tmp, "grid value " + grid + " 10.5 20.5", "",
                   std::string("BRINDLEWICK_GRID_SAMPLE_BYTES=") + good + " ");
    EXPECT_EQ(e.out, plain.out);
  }
  for (const char *bad : {"0", "-1", "1.5G", "10T", "''", "' 64M'", "99999999999999999999",
                          "17179869184G", "0x100"}) {
    SCOPED_TRACE(bad);
    CliRun r = Cli(tmp, "grid value " + grid + " --budget " + bad + " 10.5 20.5");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string shown = bad == std::string("''") ? "" : bad == std::string("' 64M'") ? " 64M" : bad;
    EXPECT_EQ(r.err, "brindlewick: --budget: \"" + shown +
                         "\" is not a byte count (digits, then k, M or G)\n");
  }
  CliRun env =
      Cli(tmp, "grid value " + grid + " 10.5 20.5", "", "BRINDLEWICK_GRID_SAMPLE_BYTES=lots ");
  EXPECT_EQ(env.status, 2);
  EXPECT_EQ(env.err,
            "brindlewick: BRINDLEWICK_GRID_SAMPLE_BYTES: \"lots\" is not a byte count (digits, "
            "then k, M or G)\n");
  // The option wins over the variable.
  CliRun both = Cli(tmp, "grid value " + grid + " --budget 1M 10.5 20.5", "",
                    "BRINDLEWICK_GRID_SAMPLE_BYTES=lots ");
  EXPECT_EQ(both.status, 0) << both.err;
  CliRun classic = Cli(tmp, "grid value " + grid + " --classic --budget 1M 10.5 20.5");
  EXPECT_EQ(classic.status, 2);
  EXPECT_EQ(classic.err, "brindlewick: --budget is not available with --classic\n");
}

// Reads of the grid file made by one run (pread64 calls, as strace counts
// them), or -1 without strace.
long Reads(const bwtest::TempDir &tmp, const std::string &env, const std::string &args,
           const std::string &input) {
  const std::string log = tmp.file("strace.log");
  // LeakSanitizer cannot run under ptrace: a sanitizer build counts without it.
  const std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" " + env +
                          " strace -f -qq -e trace=pread64 -o " + log + " " + BRINDLEWICK_CLI +
                          " " + args + " < " + input + " > /dev/null";
  if (bwtest::RunCommand(cmd) != 0) return -1;
  std::string out;
  bwtest::RunCommand("grep -c 'pread64(' " + log, &out);
  return std::stol(out);
}

// Within one run each chunk is read once when the grid fits the budget, and
// once per sorted block otherwise: three times the records, the same reads.
TEST_F(CliGridValueTest, ChunkReadsDoNotGrowWithTheRecords) {
  if (bwtest::RunCommand("strace -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace cannot run here";
  std::string grid = MakeChunkedGrid(tmp);
  const std::string row_grid = MakeChunkedGrid(tmp, 1, 360);
  std::string text = MixedRecords(250000, 5);
  text = text.substr(text.find("name\n") + 5);
  bwtest::WriteFile(tmp.file("x1.txt"), text + "\n");
  bwtest::WriteFile(tmp.file("x3.txt"), text + "\n" + text + "\n" + text + "\n");
  bwtest::WriteFile(tmp.file("few.txt"), "0 0\n");
  struct Case {
    const char *name, *env, *args;
    long slack;  // reads three times the records may take beyond the records'
  };
  // Bilinear at 256k: the keys of one sorted block take more than the
  // budget holds, so the library sorts it in parts; the tiles stay from part
  // to part (index entries HDF5 visits may be read again).
  const Case cases[] = {
      {"whole grid", "", "", 0},
      {"whole grid, bilinear", "", " --method bilinear", 0},
      {"tiles", "", " --budget 64k", 0},
      {"tiles, bilinear", "", " --budget 256k --method bilinear", 4},
      {"one thread", "BRINDLEWICK_THREADS=1", " --budget 64k", 0},
      {"one-row chunks", "", " --budget 64k", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool rows = std::string(c.name) == "one-row chunks";
    const std::string args = "grid value " + (rows ? row_grid : grid) + c.args;
    const long chunks = rows ? 180 : 32;
    const long one = Reads(tmp, c.env, args, tmp.file("x1.txt"));
    const long three = Reads(tmp, c.env, args, tmp.file("x3.txt"));
    const long few = Reads(tmp, c.env, args, tmp.file("few.txt"));
    ASSERT_GT(one, 0);
    EXPECT_LE(three, one + c.slack) << one << " " << three;
    EXPECT_GE(three + c.slack, one) << one << " " << three;
    // The variable's chunks beyond what one position costs, each with at
    // most one read of the index entries HDF5's search visits.
    EXPECT_LE(one - few, 2 * chunks) << one << " " << few;
    std::printf("%s: %ld reads for one position, %ld for the records, %ld for three times them\n",
                c.name, few, one, three);
  }
  // Blocks of about 2 MiB: each block reads the chunks again, no more.
  const std::string args = "grid value " + grid + " --budget 64k";
  const long blocks = Reads(tmp, "BRINDLEWICK_GRID_VALUE_BLOCK_BYTES=2M", args, tmp.file("x3.txt"));
  const long one = Reads(tmp, "", args, tmp.file("x3.txt"));
  EXPECT_GT(blocks, one);
  EXPECT_LE(blocks, one + 16 * 40);
}

// Opens of the grid file by one run (as strace counts them), or -1.
long Opens(const bwtest::TempDir &tmp, const std::string &grid, const std::string &args) {
  const std::string log = tmp.file("opens.log");
  const std::string cmd =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -qq -e "
      "trace=open,openat -o " +
      log + " " + BRINDLEWICK_CLI + " " + args + " < /dev/null > /dev/null";
  if (bwtest::RunCommand(cmd) != 0) return -1;
  std::string out;
  bwtest::RunCommand("grep -c '" + grid + "' " + log, &out);
  return std::stol(out);
}

// The default budget that holds the whole grid is set on the handle already
// open: the run opens the grid no more often than with a budget given.
TEST_F(CliGridValueTest, TheGridIsOpenedOnceForTheWholeGridBudget) {
  if (bwtest::RunCommand("strace -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace cannot run here";
  const std::string grid = MakeChunkedGrid(tmp);
  const long whole = Opens(tmp, grid, "grid value " + grid + " 10.5 20.5");
  const long given = Opens(tmp, grid, "grid value " + grid + " --budget 64k 10.5 20.5");
  ASSERT_GT(given, 0);
  EXPECT_EQ(whole, given);
}

// A float column is printed in runs of values at once: every kind of float
// (zeros of both signs, subnormals, powers of two, whole numbers kept exact,
// scientific forms, the largest float, fill) comes out as std::to_chars
// prints the cell's float, among comments and blank lines, on 1 and 4
// threads.
TEST_F(CliGridValueTest, EveryKindOfFloatPrintsAsToCharsInRuns) {
  const float cells[] = {0.0f,       -0.0f,   1.0f,       -2.0f,     0.5f,  1e-40f,
                         -1.4e-45f,  FLT_MIN, FLT_MAX,    -FLT_MAX,  1e-5f, 1.25e-4f,
                         67108952.f, 3e12f,   10.178922f, -6.51265f, 0.1f,  999999.94f,
                         1024.0f,    0.0625f, 123456.7f,  -1e38f,    7.0f,  -999.0f};
  const size_t cols = sizeof cells / sizeof cells[0];
  const std::string path = tmp.file("kinds.nc");
  int ncid = bwtest::CreateNc4(path);
  int dims[2], latv, lonv, z;
  nc_def_dim(ncid, "lat", 2, &dims[0]);
  nc_def_dim(ncid, "lon", cols, &dims[1]);
  nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dims[0], &latv);
  nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dims[1], &lonv);
  nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &z);
  const float fill = -999.0f;
  nc_put_att_float(ncid, z, "_FillValue", NC_FLOAT, 1, &fill);
  nc_enddef(ncid);
  const double lat[2] = {0, 1};
  std::vector<double> lon(cols);
  for (size_t c = 0; c < cols; c++) lon[c] = static_cast<double>(c);
  std::vector<float> rows(cells, cells + cols);
  rows.insert(rows.end(), cells, cells + cols);
  nc_put_var_double(ncid, latv, lat);
  nc_put_var_double(ncid, lonv, lon.data());
  nc_put_var_float(ncid, z, rows.data());
  nc_close(ncid);
  std::mt19937 rng(3);
  std::string in, want;
  for (int k = 0; k < 3000; k++) {
    if (k % 97 == 0) {
      in += "# note\n\n";
      want += "# note\n\n";
    }
    const size_t c = rng() % cols;
    const std::string line = "0 " + std::to_string(c);
    char text[64];
    const std::string value =
        cells[c] == fill ? "NaN" : std::string(text, std::to_chars(text, text + 64, cells[c]).ptr);
    in += line + "\n";
    want += line + "\t" + value + "\n";
  }
  bwtest::WriteFile(tmp.file("kinds.txt"), in);
  for (const char *threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    CliRun r = Cli(tmp, "grid value " + path + " --var z < " + tmp.file("kinds.txt"), "",
                   std::string("BRINDLEWICK_THREADS=") + threads + " ");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 400);
  }
}

}  // namespace
