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

const char kPython[] = "/usr/bin/python3";
const std::string kScript = std::string(BRINDLEWICK_SOURCE_DIR) + "/test/cli_series_peer.py";

bwtest::TempDir *dir = nullptr;
std::string make_error;

struct CliRun {
  int status;
  std::string out, err;
};

CliRun Cli(const std::string &args, const std::string &input = "") {
  bwtest::ProgramRun p = bwtest::RunProgram(*dir, BRINDLEWICK_CLI, args, input);
  return {p.status, p.out, p.err};
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::vector<std::string> DailyFiles() {
  std::vector<std::string> f;
  for (int d : {1, 2, 3, 4, 5, 7, 8, 9, 10}) {
    char name[64];
    std::snprintf(name, sizeof name, "daily/sst_202001%02d.nc", d);
    f.push_back(name);
  }
  return f;
}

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
  uint64_t x = 12345;
  auto next = [&] {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  for (size_t i = 0; i < n; i++) {
    Record c;
    c.lat = std::round((next() * 170 - 85) * 1000) / 1000;
    c.lon = std::round((next() * 350 + 5) * 1000) / 1000;
    const int minutes = static_cast<int>(next() * 9.2 * 1440) - 60;
    const int day = 1 + (minutes < 0 ? -1 : minutes / 1440), m = ((minutes % 1440) + 1440) % 1440;
    char t[64];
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
  for (const std::string &f : files) paths.push_back(dir->file(f));
  for (const std::string &f : paths) p.push_back(f.c_str());
  bw_series_options opt{};
  opt.time_method = time_method;
  bw_series *s = nullptr;
  EXPECT_EQ(0, bw_series_open(p.data(), p.size(), &opt, &s)) << bw_series_last_error(nullptr);
  if (s == nullptr) return {};
  std::vector<double> lat, lon, t(r.size()), v(r.size());
  std::vector<unsigned char> st(r.size());
  for (size_t i = 0; i < r.size(); i++) {
    lat.push_back(r[i].lat);
    lon.push_back(r[i].lon);
    EXPECT_EQ(0, bw_series_time(s, r[i].time.c_str(), &t[i])) << r[i].time;
  }
  EXPECT_EQ(0, bw_series_sample(s, BW_BILINEAR, r.size(), lat.data(), lon.data(), t.data(), nullptr,
                                v.data(), st.data()));
  bw_series_close(s);
  if (status) *status = st;
  return v;
}

class CliSeriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bwtest::TempDir;
    std::string out;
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
  const size_t b = line.rfind(','), a = line.rfind(',', b - 1);
  *value = line.substr(a + 1, b - a - 1);
  *status = line.substr(b + 1);
}

TEST_F(CliSeriesTest, MatchUpEqualsTheLibraryAndXarray) {
  const std::vector<Record> recs = MakeRecords(3000);
  const std::string csv = bwtest::WriteFile(dir->file("recs.csv"), Csv(recs));
  static const char *const kWords[] = {"ok", "fill", "outside"};
  for (int method : {BW_TIME_LINEAR, BW_TIME_NEAREST}) {
    SCOPED_TRACE(method);
    CliRun r = Cli("grid value --bilinear --header 1 --time-field time --status" +
                       std::string(method == BW_TIME_NEAREST ? " --time-method nearest" : "") +
                       Joined(DailyFiles()),
                   bwtest::ReadFile(csv));
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> in = Lines(bwtest::ReadFile(csv)), out = Lines(r.out);
    ASSERT_EQ(in.size(), out.size());
    EXPECT_EQ("lat,lon,time,id,sst,status", out[0]);
    std::vector<unsigned char> st;
    const std::vector<double> lib = Library(DailyFiles(), recs, method, &st);
    ASSERT_EQ(recs.size(), lib.size());
    size_t ok = 0;
    for (size_t i = 0; i < recs.size(); i++) {
      std::string value, status;
      ASSERT_EQ(0u, out[i + 1].rfind(in[i + 1] + ",", 0)) << out[i + 1];
      Columns(out[i + 1], &value, &status);
      EXPECT_EQ(kWords[st[i]], status) << out[i + 1];
      if (std::isnan(lib[i])) {
        EXPECT_EQ("NaN", value) << out[i + 1];
        continue;
      }
      ok++;
      // Printed as the float the variable holds.
      EXPECT_EQ(static_cast<float>(lib[i]), static_cast<float>(std::strtod(value.c_str(), nullptr)))
          << out[i + 1];
    }
    EXPECT_GT(ok, recs.size() / 2);
  }
  // xarray, wherever it gives a value (it has none next to a missing corner).
  const std::string xr = dir->file("xr.txt");
  std::string err;
  ASSERT_EQ(0, bwtest::RunCommand(std::string(kPython) + " " + kScript + " interp " + csv + " " +
                                      xr + " " + dir->file("daily") + " 2>&1",
                                  &err))
      << err;
  const std::vector<double> lib = Library(DailyFiles(), recs, BW_TIME_LINEAR);
  std::istringstream x(bwtest::ReadFile(xr));
  size_t both = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    std::string w;
    ASSERT_TRUE(static_cast<bool>(x >> w));
    const double xv = w == "nan" ? NAN : std::strtod(w.c_str(), nullptr);
    if (std::isnan(xv)) continue;
    ASSERT_FALSE(std::isnan(lib[i])) << recs[i].lat << " " << recs[i].lon << " " << recs[i].time;
    EXPECT_NEAR(xv, lib[i], 1e-4) << recs[i].lat << " " << recs[i].lon << " " << recs[i].time;
    both++;
  }
  EXPECT_GT(both, recs.size() / 2);
}

TEST_F(CliSeriesTest, ShuffledRecordsComeBackInInputOrder) {
  std::vector<Record> recs = MakeRecords(500);
  // In time order, then shuffled: the same lines, each in its input place.
  std::vector<std::string> body = Lines(Csv(recs));
  body.erase(body.begin());
  auto time_of = [](const std::string &l) { return l.substr(l.find(',', l.find(',') + 1)); };
  std::sort(body.begin(), body.end(),
            [&](const std::string &a, const std::string &b) { return time_of(a) < time_of(b); });
  std::vector<std::string> shuffled = body;
  std::reverse(shuffled.begin(), shuffled.end());
  for (size_t i = 0; i + 3 < shuffled.size(); i += 3) std::swap(shuffled[i], shuffled[i + 2]);
  auto run = [&](const std::vector<std::string> &lines) {
    std::string in;
    for (const std::string &l : lines) in += l + "\n";
    std::string list;
    for (const std::string &f : DailyFiles()) list += dir->file(f) + "\n";
    CliRun r = Cli("grid value --files " + bwtest::WriteFile(dir->file("list.txt"), list) +
                       " --time-field 3 --bilinear",
                   in);
    EXPECT_EQ(0, r.status) << r.err;
    return Lines(r.out);
  };
  const std::vector<std::string> sorted_out = run(body), shuffled_out = run(shuffled);
  ASSERT_EQ(body.size(), sorted_out.size());
  ASSERT_EQ(body.size(), shuffled_out.size());
  for (size_t i = 0; i < shuffled.size(); i++) {
    EXPECT_EQ(0u, shuffled_out[i].rfind(shuffled[i] + ",", 0));
    const size_t at = std::find(body.begin(), body.end(), shuffled[i]) - body.begin();
    EXPECT_EQ(sorted_out[at], shuffled_out[i]);
  }
}

}  // namespace
