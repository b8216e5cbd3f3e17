// The chunk reader reads only the file netCDF holds open (never a file that
// a relative name leads to after a chdir), and a fork while other threads
// read leaves a child that can use the library at once.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chunk_reader.h"
#include "factories.h"
#include "grid_sample.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

using bwtest::TempDirTest;

const size_t kRows = 90, kCols = 120;

// A deflated float variable "v" in 30 x 40 chunks, cell i holding i + base.
void write_values(const std::string &path, float base) {
  int ncid = bwtest::CreateNc4(path), dims[2], varid;
  NC_OK(nc_def_dim(ncid, "y", kRows, &dims[0]));
  NC_OK(nc_def_dim(ncid, "x", kCols, &dims[1]));
  NC_OK(nc_def_var(ncid, "v", NC_FLOAT, 2, dims, &varid));
  const size_t chunks[2] = {30, 40};
  NC_OK(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks));
  NC_OK(nc_def_var_deflate(ncid, varid, 1, 1, 2));
  NC_OK(nc_enddef(ncid));
  std::vector<float> v(kRows * kCols);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(i) + base;
  NC_OK(nc_put_var_float(ncid, varid, v.data()));
  NC_OK(nc_close(ncid));
}

// The first value the reader gives for the whole of v, and how it read.
struct Read {
  int status = -1;
  float first = 0;
  size_t fallbacks = 0;
};

Read read_whole(int ncid) {
  Read r;
  int varid = -1;
  nc_inq_varid(ncid, "v", &varid);
  const size_t start[2] = {0, 0}, count[2] = {kRows, kCols};
  std::vector<float> got(kRows * kCols);
  bw::ReadStats st;
  r.status = bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), {}, &st);
  r.first = got[0];
  r.fallbacks = st.fallbacks;
  return r;
}

class ChunkReaderSafetyTest : public TempDirTest {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_)); }
  void TearDown() override { EXPECT_EQ(0, chdir(cwd_)); }
  char cwd_[4096];
};

// A file opened by a relative name, then a chdir into a folder with a file
// of the same name (other values): the reader gives the opened file's
// values, by netCDF's read. Back in the first folder it reads the file
// itself again; with both files open under the one name it cannot tell
// which is meant, and netCDF reads each.
TEST_F(ChunkReaderSafetyTest, ReadsTheFileNetcdfOpenedNotADecoy) {
  const std::string a = tmp.file("a"), b = tmp.file("b");
  ASSERT_EQ(0, mkdir(a.c_str(), 0700));
  ASSERT_EQ(0, mkdir(b.c_str(), 0700));
  write_values(a + "/g.nc", 0);
  write_values(b + "/g.nc", 5000);
  ASSERT_EQ(0, chdir(a.c_str()));
  const int real = bwtest::OpenNc("g.nc");
  ASSERT_EQ(0, chdir(b.c_str()));
  struct Step {
    const char *name;
    int ncid;
    float first;
    size_t fallbacks;
  };
  Read r = read_whole(real);
  EXPECT_EQ(NC_NOERR, r.status);
  EXPECT_EQ(0.0f, r.first) << "the decoy's values";
  EXPECT_EQ(1u, r.fallbacks);
  ASSERT_EQ(0, chdir(a.c_str()));
  r = read_whole(real);
  EXPECT_EQ(0.0f, r.first);
  EXPECT_EQ(0u, r.fallbacks);
  // The decoy opened too, under the same name.
  ASSERT_EQ(0, chdir(b.c_str()));
  const int decoy = bwtest::OpenNc("g.nc");
  for (const Step &s : {Step{"real, in the decoy's folder", real, 0, 1},
                        Step{"decoy, in its folder", decoy, 5000, 1}}) {
    SCOPED_TRACE(s.name);
    r = read_whole(s.ncid);
    EXPECT_EQ(NC_NOERR, r.status);
    EXPECT_EQ(s.first, r.first);
    EXPECT_EQ(s.fallbacks, r.fallbacks);
  }
  NC_OK(nc_close(decoy));
  // A reader made before the chdir keeps the file it proved.
  ASSERT_EQ(0, chdir(a.c_str()));
  int varid = -1;
  NC_OK(nc_inq_varid(real, "v", &varid));
  bw::Reader reader(real, varid, NC_FLOAT);
  ASSERT_EQ(0, chdir(b.c_str()));
  std::vector<float> got(kRows * kCols);
  const size_t start[2] = {0, 0}, count[2] = {kRows, kCols};
  bw::ReadStats st;
  NC_OK(reader.read(start, count, got.data(), {}, &st));
  EXPECT_EQ(0.0f, got[0]);
  EXPECT_EQ(0u, st.fallbacks);
  NC_OK(nc_close(real));
}

// Waits up to limit for a child; a child still running then is killed and
// counts as hung.
bool exited_within(pid_t pid, std::chrono::seconds limit, int *status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

// A chunked float grid "sst" over whole degrees; with a time axis (days
// since 2000-01-01 at 0 and 10, both steps the same values) when timed.
void write_fork_grid(const std::string &path, bool timed) {
  bwtest::GridLayout layout;
  layout.time_dim = timed;
  layout.three_dims = timed;
  layout.type = NC_FLOAT;
  layout.row_dim = layout.lat_name = "lat";
  layout.col_dim = layout.lon_name = "lon";
  layout.lat_values = bwtest::Range(-89.5, 1, 180);
  layout.lon_values = bwtest::Range(-179.5, 1, 360);
  layout.chunk_rows = 45;
  layout.chunk_cols = 90;
  if (timed) layout.define = bwtest::DaysAxis(0, 10);
  bwtest::MakeGrid(path, layout);
}

// What a forked child does with the library, every lock of it in use: a
// grid opened at a date (the time axis read through udunits) and sampled,
// another sampled, and a whole variable read on four threads (fresh pool
// workers). True when every step gives the values written.
bool child_uses_the_library(const std::string &plain, const std::string &timed) {
  const double lat = 10.5, lon = 20.5;
  const double want = static_cast<double>(static_cast<float>(bwtest::V(100, 200)));
  bool ok = true;
  for (const char *when : {"2000-01-11", static_cast<const char *>(nullptr)}) {
    bw_grid_options opt{};
    opt.time = when;
    bw_grid *g = nullptr;
    double value = 0;
    ok = ok && bw_grid_open(when ? timed.c_str() : plain.c_str(), &opt, &g) == 0 &&
         bw_grid_sample(g, BW_NEAREST, 1, &lat, &lon, &value, nullptr) == 0 && value == want;
    bw_grid_close(g);
  }
  int ncid = -1, varid = -1;
  ok = ok && nc_open(plain.c_str(), NC_NOWRITE, &ncid) == NC_NOERR &&
       nc_inq_varid(ncid, "sst", &varid) == NC_NOERR;
  const size_t start[2] = {0, 0}, count[2] = {180, 360};
  std::vector<float> got(180 * 360);
  bw::ReadOptions opt;
  opt.threads = 4;
  ok = ok &&
       bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), opt, nullptr) ==
           NC_NOERR &&
       got[100 * 360 + 200] == static_cast<float>(bwtest::V(100, 200));
  if (ncid >= 0) nc_close(ncid);
  return ok;
}

// Threads use the library without pause while the parent forks again and
// again: three read whole variables through the chunk reader on the pool's
// workers, two open a grid at a date, sample it and close it (netCDF's lock
// and the time conversion's lock, taken in turn). Every child uses each of
// those paths at once and exits 0. A child forked while another thread held
// a lock the fork handlers leave alone would wait for it forever.
TEST_F(ChunkReaderSafetyTest, ChildrenForkedWhileThreadsReadUseTheLibrary) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Neither sanitizer of GCC 12 takes its own allocators' locks at a fork
  // (ThreadSanitizer's fork hook locks its thread registry and report locks
  // alone): a child whose allocation needs a lock that a reading thread of
  // the parent held at the fork waits forever, inside the runtime. Seen
  // under ThreadSanitizer about once in 2,000 children, no lock of the
  // library held: the child's reading thread in SizeClassAllocator64::
  // GetFromAllocator under operator new (a size class being refilled), or
  // a fresh worker spinning in the runtime's internal allocator as it
  // starts. The default build and valgrind run this test;
  // fork_time_axis_test runs the fork handlers under both sanitizers.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
  const std::string plain = tmp.file("grid.nc"), timed = tmp.file("timed.nc");
  write_fork_grid(plain, false);
  write_fork_grid(timed, true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      int ncid = -1, varid = -1;
      {
        std::lock_guard<std::mutex> lock(bw::nc_mutex());
        nc_open(plain.c_str(), NC_NOWRITE, &ncid);
        nc_inq_varid(ncid, "sst", &varid);
      }
      const size_t start[2] = {0, 0}, count[2] = {180, 360};
      std::vector<float> got(180 * 360);
      bw::ReadOptions opt;
      opt.threads = 2;
      while (!stop)
        bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), opt, nullptr);
      std::lock_guard<std::mutex> lock(bw::nc_mutex());
      nc_close(ncid);
    });
  }
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      bw_grid_options opt{};
      opt.time = "2000-01-06";
      const double lat = 10.5, lon = 20.5;
      while (!stop) {
        bw_grid *g = nullptr;
        double value = 0;
        if (bw_grid_open(timed.c_str(), &opt, &g) == 0)
          bw_grid_sample(g, BW_BILINEAR, 1, &lat, &lon, &value, nullptr);
        bw_grid_close(g);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int k = 0; k < 40; k++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child_uses_the_library(plain, timed) ? 0 : 1);
    int status = 0;
    if (!exited_within(pid, std::chrono::seconds(30), &status))
      hung++;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed++;
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, hung) << "children blocked";
  EXPECT_EQ(0, failed) << "children that could not use the library";
}

}  // namespace
