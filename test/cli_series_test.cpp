// brindlewick grid value and grid info over a series of files, run as real
// processes on daily files xarray wrote: timed records answered as the
// library call and xarray's interp answer them, in input order whatever the
// order of their times; binary records; levels per record; errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "factories.h"
#include "grid_series.h"
#include "tempdir.h"

namespace {

// Runs the peer script, both to make the input files and to interpolate with xarray.
const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(BRINDLEWICK_SOURCE_DIR) + "/test/cli_series_peer.py";

// Set by SetUpTestSuite and deleted by TearDownTestSuite. Cli, Joined, Library and OpenSeries
// dereference it, so they can only be called while the suite is running, not from a static
// initialiser.
bwtest::TempDir *dir = nullptr;
// Stays empty when the input files were made. Otherwise it holds the script's output, which SetUp
// compares with "" so that each test fails with the cause.
std::string make_error;

struct CliRun {
  int status;
  std::string out, err;
};

// The arguments are one string, not a list, so a value with blanks in it needs its own quotes, as
// --time-units has below.
CliRun Cli(const std::string &args, const std::string &input = "") {
  bwtest::ProgramRun p = bwtest::RunProgram(*dir, BRINDLEWICK_CLI, args, input);
  return {p.status, p.out, p.err};
}

// A final newline adds no empty last element and empty text gives an empty vector, so the size is
// the number of lines answered.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Nine names relative to the test directory. Day 6 is left out on purpose of the gap checks: the
// steps on the 5th and the 7th are then two days apart, which LevelsAndMaximumGap and
// InfoShowsTheSeries rely on.
std::vector<std::string> DailyFiles() {
  std::vector<std::string> f;
  for (int d : {1, 2, 3, 4, 5, 7, 8, 9, 10}) {
    char name[64];
    std::snprintf(name, sizeof name, "daily/sst_202001%02d.nc", d);
    f.push_back(name);
  }
  return f;
}

// Each path gets a blank in front, so the result can be appended directly to a command or an
// option.
std::string Joined(const std::vector<std::string> &files) {
  std::string s;
  for (const std::string &f : files) s += " " + dir->file(f);
  return s;
}

// Timed records: positions away from the seam, times from just before the
// first day to just after the last, some on a step, in no order.
struct Record {
  double lat, lon;
  std::string time;
};

std::vector<Record> MakeRecords(size_t n) {
  std::vector<Record> r;
  // The seed is fixed and local, so each call gives the same sequence: the records of
  // MakeRecords(300) are the first 300 of MakeRecords(3000).
  uint64_t x = 12345;
  // One step of a 64-bit linear congruential generator, wrapping modulo 2^64. The shift keeps the
  // top 53 bits, as many as a double holds exactly, and dividing by 2^53 gives a value from 0 up
  // to but not including 1.
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  for (size_t i = 0; i < n; i++) {
    Record c;
    // Latitudes lie within 85 degrees of the equator. Rounding to three decimals lets the "%.3f"
    // in Csv print the position without loss, so the program parses the same double that the
    // library is given.
    c.lat = std::round((next() * 170 - 85) * 1000) / 1000;
    c.lon = std::round((next() * 350 + 5) * 1000) / 1000;
    // The product truncates to 0 to 13247, so minutes runs from -60 (2019-12-31T23:00) to 13187
    // (2020-01-10T03:47), past both ends of the series.
    const int minutes = static_cast<int>(next() * 9.2 * 1440) - 60;
    // The remainder of a negative number is negative in C++, so 1440 is added before the second
    // remainder: -60 becomes 1380, printed as 23:00. Day is 0 for negative minutes, which only the
    // midnight branch sees, and it raises that to 1.
    const int day = 1 + (minutes < 0 ? -1 : minutes / 1440), m = ((minutes % 1440) + 1440) % 1440;
    char t[64];
    // Each seventh record is moved to midnight, which is exactly a step of the series except on
    // the 6th, where there is no file.
    if (i % 7 == 0)
      std::snprintf(t, sizeof t, "2020-01-%02dT00:00:00Z", std::max(day, 1));
    else if (minutes < 0)
      std::snprintf(t, sizeof t, "2019-12-31T%02d:%02d:00Z", m / 60, m % 60);
    else
      std::snprintf(t, sizeof t, "2020-01-%02dT%02d:%02d:00Z", day, m / 60, m % 60);
    c.time = t;
    r.push_back(c);
  }
  return r;
}

// The id column makes each line unique even if two records share position and time.
// ShuffledRecordsComeBackInInputOrder needs that to find a line again.
std::string Csv(const std::vector<Record> &r) {
  std::string s = "lat,lon,time,id\n";
  char line[128];
  for (size_t i = 0; i < r.size(); i++) {
    std::snprintf(line, sizeof line, "%.3f,%.3f,%s,r%zu\n", r[i].lat, r[i].lon, r[i].time.c_str(),
                  i);
    s += line;
  }
  return s;
}

// What bw_series_sample gives for the records.
std::vector<double> Library(const std::vector<std::string> &files, const std::vector<Record> &r,
                            int time_method, std::vector<unsigned char> *status = nullptr) {
  std::vector<std::string> paths;
  std::vector<const char *> p;
  // The paths are all stored before a pointer to one is taken: a growing vector moves its strings,
  // and the characters of a short string can move with them.
  for (const std::string &f : files) paths.push_back(dir->file(f));
  for (const std::string &f : paths) p.push_back(f.c_str());
  bw_series_options opt{};
  opt.time_method = time_method;
  bw_series *s = nullptr;
  EXPECT_EQ(0, bw_series_open(p.data(), p.size(), &opt, &s)) << bw_series_last_error(nullptr);
  // An EXPECT does not stop the function, so a failed open has to return here. The empty result
  // then differs in size from the records.
  if (s == nullptr) return {};
  std::vector<double> lat, lon, t(r.size()), v(r.size());
  std::vector<unsigned char> st(r.size());
  for (size_t i = 0; i < r.size(); i++) {
    lat.push_back(r[i].lat);
    lon.push_back(r[i].lon);
    // Converts the text to a number in the series' own time units, which is what bw_series_sample
    // is given.
    EXPECT_EQ(0, bw_series_time(s, r[i].time.c_str(), &t[i])) << r[i].time;
  }
  // The null argument is the place for a level per record; the daily files are sampled without
  // one.
  EXPECT_EQ(0, bw_series_sample(s, BW_BILINEAR, r.size(), lat.data(), lon.data(), t.data(), nullptr,
                                v.data(), st.data()));
  bw_series_close(s);
  if (status) *status = st;
  return v;
}

// The files are made once for the suite, not for each test. Tests share the directory, so files
// they write there need names of their own.
class CliSeriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bwtest::TempDir;
    std::string out;
    // Standard error is folded into the captured output so that make_error can show why the script
    // failed. If it printed nothing, the fixed text keeps make_error from being empty, which would
    // read as success.
    if (bwtest::RunCommand(std::string(kPython) + " " + kScript + " make " + dir->path() + " 2>&1",
                           &out) != 0)
      make_error = out.empty() ? "make failed" : out;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ("", make_error); }
};

// The value column of an answered CSV line, and its status column.
void Columns(const std::string &line, std::string *value, std::string *status) {
  // Commas are counted from the end, so the number of input columns does not matter:
  // "1.000,2.000,T,r0,285.5,ok" gives "285.5" and "ok". The line must hold at least two commas.
  const size_t b = line.rfind(','), a = line.rfind(',', b - 1);
  *value = line.substr(a + 1, b - a - 1);
  *status = line.substr(b + 1);
}

TEST_F(CliSeriesTest, MatchUpEqualsTheLibraryAndXarray) {
  const std::vector<Record> recs = MakeRecords(3000);
  // The records go into a file because two readers need the same text: the program gets it on
  // standard input, the peer script by its path.
  const std::string csv = bwtest::WriteFile(dir->file("recs.csv"), Csv(recs));
  // Indexed by the library's status byte, so the order has to follow its codes.
  static const char *const kWords[] = {"ok", "fill", "outside"};
  for (int method : {BW_TIME_LINEAR, BW_TIME_NEAREST}) {
    SCOPED_TRACE(method);
    CliRun r = Cli("grid value --bilinear --header 1 --time-field time --status" +
                       std::string(method == BW_TIME_NEAREST ? " --time-method nearest" : "") +
                       Joined(DailyFiles()),
                   bwtest::ReadFile(csv));
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> in = Lines(bwtest::ReadFile(csv)), out = Lines(r.out);
    // The indexing below relies on equal line counts, so a mismatch ends the test here.
    ASSERT_EQ(in.size(), out.size());
    EXPECT_EQ("lat,lon,time,id,sst,status", out[0]);
    std::vector<unsigned char> st;
    const std::vector<double> lib = Library(DailyFiles(), recs, method, &st);
    ASSERT_EQ(recs.size(), lib.size());
    size_t ok = 0;
    for (size_t i = 0; i < recs.size(); i++) {
      std::string value, status;
      // A search that may only match at position 0 is a starts-with test: the input line must come
      // back unchanged, followed by the comma before the new columns.
      ASSERT_EQ(0u, out[i + 1].rfind(in[i + 1] + ",", 0)) << out[i + 1];
      Columns(out[i + 1], &value, &status);
      EXPECT_EQ(kWords[st[i]], status) << out[i + 1];
      // A NaN has no number to compare, so only the printed word is checked; the status above
      // already tells fill from outside.
      if (std::isnan(lib[i])) {
        EXPECT_EQ("NaN", value) << out[i + 1];
        continue;
      }
      ok++;
      // Printed as the float the variable holds.
      EXPECT_EQ(static_cast<float>(lib[i]), static_cast<float>(std::strtod(value.c_str(), nullptr)))
          << out[i + 1];
    }
    // Guards against passing on missing values alone: of 3000 records, more than 1500 must have a
    // number.
    EXPECT_GT(ok, recs.size() / 2);
  }
  // xarray, wherever it gives a value (it has none next to a missing corner).
  const std::string xr = dir->file("xr.txt");
  std::string err;
  ASSERT_EQ(0, bwtest::RunCommand(std::string(kPython) + " " + kScript + " interp " + csv + " " +
                                      xr + " " + dir->file("daily") + " 2>&1",
                                  &err))
      << err;
  // Sampled again with linear time only, the one method that is compared with xarray.
  const std::vector<double> lib = Library(DailyFiles(), recs, BW_TIME_LINEAR);
  std::istringstream x(bwtest::ReadFile(xr));
  size_t both = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    std::string w;
    // The script's answers are read as one word per record, in record order; too few of them end
    // the test.
    ASSERT_TRUE(static_cast<bool>(x >> w));
    const double xv = w == "nan" ? NAN : std::strtod(w.c_str(), nullptr);
    // The comparison goes one way: where xarray has no value the library may have one, but where
    // xarray has one the library must too.
    if (std::isnan(xv)) continue;
    ASSERT_FALSE(std::isnan(lib[i])) << recs[i].lat << " " << recs[i].lon << " " << recs[i].time;
    // Two separate implementations are compared here, hence a tolerance instead of the equality as
    // floats used above.
    EXPECT_NEAR(xv, lib[i], 1e-4) << recs[i].lat << " " << recs[i].lon << " " << recs[i].time;
    both++;
  }
  EXPECT_GT(both, recs.size() / 2);
}

TEST_F(CliSeriesTest, ShuffledRecordsComeBackInInputOrder) {
  std::vector<Record> recs = MakeRecords(500);
  // In time order, then shuffled: the same lines, each in its input place.
  std::vector<std::string> body = Lines(Csv(recs));
  // The header is dropped because these runs pass no --header and name the time field by its
  // number.
  body.erase(body.begin());
  // Takes the text from the second comma on, such as ",2020-01-02T00:00:00Z,r7". The times have a
  // fixed width, so text order is time order, and the id behind them settles equal times, which
  // leaves one possible order.
  auto time_of = [](const std::string &l) { return l.substr(l.find(',', l.find(',') + 1)); };
  std::sort(body.begin(), body.end(),
            [&](const std::string &a, const std::string &b) { return time_of(a) < time_of(b); });
  std::vector<std::string> shuffled = body;
  std::reverse(shuffled.begin(), shuffled.end());
  // Reversed order alone would still be monotonic in time. Swapping the first and third line of
  // each group of three turns 9 8 7 6 5 4 into 7 8 9 4 5 6; the bound leaves the last few lines
  // alone.
  for (size_t i = 0; i + 3 < shuffled.size(); i += 3) std::swap(shuffled[i], shuffled[i + 2]);
  // Returns a value, so it checks with EXPECT: a googletest ASSERT can only be used in a function
  // returning void.
  auto run = [&](const std::vector<std::string> &lines, const std::string &env = "") {
    std::string in;
    for (const std::string &l : lines) in += l + "\n";
    std::string list;
    for (const std::string &f : DailyFiles()) list += dir->file(f) + "\n";
    bwtest::ProgramRun r =
        bwtest::RunProgram(*dir, BRINDLEWICK_CLI,
                           "grid value --files " + bwtest::WriteFile(dir->file("list.txt"), list) +
                               " --time-field 3 --bilinear",
                           in, env);
    EXPECT_EQ(0, r.status) << r.err;
    return Lines(r.out);
  };
  const std::vector<std::string> sorted_out = run(body), shuffled_out = run(shuffled);
  // Blocks of a few records each: the same lines.
  EXPECT_EQ(shuffled_out, run(shuffled, "BRINDLEWICK_GRID_VALUE_BLOCK_BYTES=4k"));
  ASSERT_EQ(body.size(), sorted_out.size());
  ASSERT_EQ(body.size(), shuffled_out.size());
  for (size_t i = 0; i < shuffled.size(); i++) {
    EXPECT_EQ(0u, shuffled_out[i].rfind(shuffled[i] + ",", 0));
    // Finds where this line stood in the time-ordered run. Both runs must then have given the same
    // answer for it, wherever it was in the input.
    const size_t at = std::find(body.begin(), body.end(), shuffled[i]) - body.begin();
    EXPECT_EQ(sorted_out[at], shuffled_out[i]);
  }
}

// A series of the given files as the test opens it for the library's side.
bw_series *OpenSeries(const std::vector<std::string> &files, const char *level = nullptr) {
  std::vector<std::string> paths;
  std::vector<const char *> p;
  for (const std::string &f : files) paths.push_back(dir->file(f));
  for (const std::string &f : paths) p.push_back(f.c_str());
  bw_series_options opt{};
  // "depth" only names the coordinate, and the levels come with each sampling call; "depth=10"
  // fixes one level for the whole series, and the call then passes null.
  opt.level = level;
  bw_series *s = nullptr;
  EXPECT_EQ(0, bw_series_open(p.data(), p.size(), &opt, &s)) << bw_series_last_error(nullptr);
  // The caller has to close the series. It is null if the open failed, since the EXPECT above does
  // not stop.
  return s;
}

std::string Doubles(const std::vector<double> &v) {
  std::string b(8 * v.size(), '\0');
  std::memcpy(b.data(), v.data(), b.size());  // little-endian, as the records are
  return b;
}

// The reverse of Doubles. Bytes beyond the last whole double are dropped, so callers check the
// size as well.
std::vector<double> FromBytes(const std::string &b) {
  std::vector<double> v(b.size() / 8);
  std::memcpy(v.data(), b.data(), 8 * v.size());
  return v;
}

// Binary records: LAT LON TIME (reference units; or in --time-units) in,
// the record as read and one double per variable out, bit for bit the
// library's.
TEST_F(CliSeriesTest, BinaryRecordsCarryTheirTime) {
  const std::vector<Record> recs = MakeRecords(400);
  bw_series *s = OpenSeries(DailyFiles());
  ASSERT_NE(nullptr, s);
  // The same records twice, with the time in the series' units (days) and in hours, for the run
  // with --time-units.
  std::vector<double> in, hours;
  for (const Record &r : recs) {
    double t = 0;
    ASSERT_EQ(0, bw_series_time(s, r.time.c_str(), &t));
    in.insert(in.end(), {r.lat, r.lon, t});
    hours.insert(hours.end(), {r.lat, r.lon, t * 24});
  }
  bw_series_close(s);
  const std::vector<double> lib = Library(DailyFiles(), recs, BW_TIME_LINEAR);
  CliRun r =
      Cli("grid value --binary --bilinear --time-field 3" + Joined(DailyFiles()), Doubles(in));
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<double> out = FromBytes(r.out);
  // Three doubles are read per record and four come back: the record itself and the value of the
  // one variable.
  ASSERT_EQ(4 * recs.size(), out.size());
  // Blocks of a few records each: the same bytes.
  EXPECT_EQ(r.out, bwtest::RunProgram(
                       *dir, BRINDLEWICK_CLI,
                       "grid value --binary --bilinear --time-field 3" + Joined(DailyFiles()),
                       Doubles(in), "BRINDLEWICK_GRID_VALUE_BLOCK_BYTES=4k")
                       .out);
  CliRun h =
      Cli("grid value --binary --bilinear --time-field 3 --time-units 'hours since "
          "2020-01-01 00:00:00'" +
              Joined(DailyFiles()),
          Doubles(hours));
  ASSERT_EQ(0, h.status) << h.err;
  const std::vector<double> hout = FromBytes(h.out);
  ASSERT_EQ(out.size(), hout.size());
  for (size_t i = 0; i < recs.size(); i++) {
    for (size_t k = 0; k < 3; k++) EXPECT_EQ(in[3 * i + k], out[4 * i + k]);
    if (std::isnan(lib[i])) {
      EXPECT_TRUE(std::isnan(out[4 * i + 3]));
      continue;
    }
    // Binary output carries the full double, so it must equal the library's. The hours run may
    // differ slightly, because multiplying by 24 and converting back can round the time.
    EXPECT_EQ(lib[i], out[4 * i + 3]) << i;
    EXPECT_NEAR(lib[i], hout[4 * i + 3], 1e-6) << i;
  }
  // A part record is an error after the whole ones.
  CliRun part =
      Cli("grid value --binary --time-field 3" + Joined(DailyFiles()), Doubles({10, 20, 1, 10}));
  EXPECT_EQ(2, part.status);
  // The input is 32 bytes: one whole record of 24 and 8 left over. The output is also 32, but as
  // the four doubles of that one answered record.
  EXPECT_EQ(32u, part.out.size());
  EXPECT_EQ(
      "brindlewick: standard input: 8 bytes after the last whole record (records are 3 "
      "8-byte doubles)\n",
      part.err);
}

// A level per record (depth positive down), or one for all, as the library
// gives them; a maximum gap turns records far from any step into no data.
TEST_F(CliSeriesTest, LevelsAndMaximumGap) {
  const std::vector<std::string> depth = {"depth/d1.nc", "depth/d0.nc"};
  bw_series *s = OpenSeries(depth, "depth");
  ASSERT_NE(nullptr, s);
  std::vector<double> lat, lon, t, z;
  std::string text;
  const std::vector<Record> recs = MakeRecords(300);
  for (size_t i = 0; i < recs.size(); i++) {
    char line[128];
    // Runs from -0.05 to just under 1.55 days, in no order: record 0 is at -0.05 and record 5 at
    // 1.85 - 1.6 - 0.05 = 0.20.
    const double when = std::fmod(i * 0.37, 1.6) - 0.05;  // days since 2020-01-01
    z.push_back(std::fmod(i * 3.7, 60.0));
    lat.push_back(recs[i].lat);
    lon.push_back(recs[i].lon);
    t.push_back(when * 24);  // the series' units: hours
    // 17 significant digits bring a double back exactly from its text, so the program works with
    // the same time and depth as the library call below.
    std::snprintf(line, sizeof line, "%.3f %.3f %.17g %.17g\n", lat.back(), lon.back(), when * 24,
                  z.back());
    text += line;
  }
  std::vector<double> v(lat.size()), fixed(lat.size());
  // Nearest position, because the command lines below do not ask for --bilinear.
  ASSERT_EQ(0, bw_series_sample(s, BW_NEAREST, lat.size(), lat.data(), lon.data(), t.data(),
                                z.data(), v.data(), nullptr));
  bw_series_close(s);
  // A fixed level is chosen when the series is opened, so this needs a second series.
  s = OpenSeries(depth, "depth=10");
  ASSERT_EQ(0, bw_series_sample(s, BW_NEAREST, lat.size(), lat.data(), lon.data(), t.data(),
                                nullptr, fixed.data(), nullptr));
  bw_series_close(s);
  for (const char *opt : {"--level-field depth=4", "--level depth=10"}) {
    SCOPED_TRACE(opt);
    CliRun r = Cli("grid value --time-field 3 " + std::string(opt) + Joined(depth), text);
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(lat.size(), out.size());
    // Character 8 tells the options apart: it is the f of "--level-field" and the d of "--level
    // depth=10".
    const std::vector<double> &want = opt[8] == 'f' ? v : fixed;
    for (size_t i = 0; i < out.size(); i++) {
      // Blank-separated input is answered with a tab before the value, and without --status the
      // value is the last column.
      const double got = std::strtod(out[i].substr(out[i].rfind('\t') + 1).c_str(), nullptr);
      if (std::isnan(want[i]))
        EXPECT_EQ("NaN", out[i].substr(out[i].rfind('\t') + 1)) << out[i];
      else
        EXPECT_EQ(static_cast<float>(want[i]), static_cast<float>(got)) << out[i];
    }
  }
  // The daily files miss 2020-01-06: its midnight lies a day from either
  // step; 2020-01-05T06:00 six hours from one.
  const std::string in = "30 100 2020-01-06T00:00:00Z\n30 100 2020-01-05T06:00:00Z\n";
  // Four spellings of the same 12 hours: 0.5 x 24, 720 / 60 and 43200 / 3600 are all 12. The first
  // record is 24 hours from its nearest steps and gets no data; the second is 6 hours from one and
  // keeps its value.
  for (const char *gap : {"12h", "0.5d", "720m", "43200s"}) {
    CliRun r = Cli(
        "grid value --status --time-field 3 --max-gap " + std::string(gap) + Joined(DailyFiles()),
        in);
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("30 100 2020-01-06T00:00:00Z\tNaN\tfill", out[0]);
    EXPECT_EQ(std::string::npos, out[1].find("NaN")) << out[1];
  }
}

TEST_F(CliSeriesTest, InfoShowsTheSeries) {
  CliRun r = Cli("grid info" + Joined(DailyFiles()));
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> out = Lines(r.out);
  // The lines indexed below must exist, so a short answer ends the test here.
  ASSERT_GE(out.size(), 15u);
  EXPECT_EQ("series\t= 9 files, 9 steps", out[0]);
  EXPECT_EQ("file\t= " + dir->file("daily/sst_20200101.nc") + ", 1 step, 2020-01-01T00:00:00Z",
            out[1]);
  // The newline in front ties the match to the start of a line.
  EXPECT_NE(std::string::npos, r.out.find("\nvariable\t= sst (float)\n"));
  EXPECT_NE(std::string::npos, r.out.find("\nlatitude\t= dimension lat, coordinate lat, 90 rows"));
  EXPECT_NE(std::string::npos,
            r.out.find("\ntime\t= time, units \"days since 2020-01-01 00:00:00\" (of the first "
                       "file), calendar proleptic_gregorian, 9 steps, 2020-01-01T00:00:00Z to "
                       "2020-01-10T00:00:00Z\n"));
  EXPECT_NE(std::string::npos, r.out.find("\nstep\t= 1d (the usual step)\n"));
  EXPECT_NE(std::string::npos,
            r.out.find("\ngap\t= 2020-01-05T00:00:00Z to 2020-01-07T00:00:00Z (2d)\n"));
  // A list gives the same series.
  std::string list;
  for (const std::string &f : DailyFiles()) list += dir->file(f) + "\n";
  CliRun l = Cli("grid info --files " + bwtest::WriteFile(dir->file("info.txt"), list));
  // Compared as whole text, so the file order and the paths shown must agree too.
  EXPECT_EQ(r.out, l.out);
}

// Every failure: its status, its one line, and the records before it
// answered.
TEST_F(CliSeriesTest, ErrorsNameTheirCause) {
  const std::string daily = Joined(DailyFiles());
  const std::string first = dir->file("daily/sst_20200101.nc");
  struct Case {
    std::string args, input;
    int status;
    std::string err;
    // Lines expected on standard output: 1 where the first record is good and the second is not, 0
    // where nothing can be answered.
    size_t lines_out;
  } cases[] = {
      {daily + " " + dir->file("odd/grid.nc"), "", 1,
       dir->file("odd/grid.nc") +
           ": variable sst: its latitude/longitude axes differ from those "
           "of " +
           first,
       0},
      {daily + " " + dir->file("odd/noleap.nc"), "", 1,
       dir->file("odd/noleap.nc") + ": time axis time: calendar \"noleap\" differs from " +
           "\"proleptic_gregorian\" of " + first,
       0},
      {daily + " " + first, "", 1,
       first + " and " + first + ": both hold the time 2020-01-01T00:00:00Z of time axis time", 0},
      {daily, "10 20 2020-01-02\n10 20 yesterday\n", 2,
       "standard input line 2, field 3 (time): \"yesterday\" is neither a number nor an ISO 8601 "
       "date-time",
       1},
      {daily, "10 20 2020-01-02\n10 20 2020-02-30\n", 2,
       "standard input line 2, field 3 (time): \"2020-02-30\": day 30 does not exist in that "
       "month of the calendar",
       1},
      {daily, "10 20\n", 2, "standard input line 1, field 3 (time): missing", 0},
      {daily + " --time-units 'months since 2020-01-01'", "", 2,
       "--time-units: \"months\" cannot be converted (seconds, minutes, hours or days)", 0},
      {daily + " --time-units 'hours after 2020-01-01'", "", 2,
       "--time-units: \"hours after 2020-01-01\" is not \"UNIT since DATE\"", 0},
      {daily + " --max-gap 3x", "", 2,
       "--max-gap: \"3x\" is not a duration (a number above 0 and s, m, h or d: 90s, 30m, 3h, "
       "1d)",
       0},
      {daily + " --max-gap 0h", "", 2,
       "--max-gap: \"0h\" is not a duration (a number above 0 and s, m, h or d: 90s, 30m, 3h, "
       "1d)",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CliRun r = Cli("grid value --time-field 3" + c.args, c.input);
    EXPECT_EQ(c.status, r.status);
    // The whole of standard error is compared, so an extra line fails the test as well.
    EXPECT_EQ("brindlewick: " + c.err + "\n", r.err);
    EXPECT_EQ(c.lines_out, Lines(r.out).size()) << r.out;
  }
  // Kept apart from the cases above because those runs add --time-field 3, while these test how
  // the time is given or leave it out.
  struct Usage {
    std::string args, input, err;
  } usage[] = {
      {"--header 1 --time-field when", "lat,lon,time\n",
       "--time-field when: no field of that name in the header (standard input line 1)"},
      {"--time-field when", "", "--time-field when: a field name needs a header line (--header N)"},
      {"--time-field 2", "", "--time-field: \"2\": fields 1 and 2 hold the position"},
      {"", "10 20\n",
       "the series has 9 steps: give each record's time (--time-field N|NAME) or one time (--time "
       "WHEN)"},
      {"--time-field 3 --time 2020-01-02", "",
       "--time gives every record one time: give --time-field or --time, not both"},
      {"--files " + dir->file("none.txt"), "",
       dir->file("none.txt") + ": No such file or directory"},
  };
  for (const Usage &u : usage) {
    SCOPED_TRACE(u.args);
    CliRun r = Cli("grid value " + u.args + daily, u.input);
    // The table lists no status, so only failure is required here; the message tells the cases
    // apart.
    EXPECT_NE(0, r.status);
    EXPECT_EQ("brindlewick: " + u.err + "\n", r.err);
  }
}

}  // namespace
