// Answers from a grid held whole: only once a call has read it whole, then
// the very bits bw_grid_sample gives, from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "factories.h"
#include "grid_sample.h"
#include "tempdir.h"

namespace {

using HeldCallTest = bwtest::TempDirTest;

// Checks that bw_grid_sample_held answers only from a grid that an earlier bw_grid_sample call has
// read whole, and then gives the same bits. The test samples once on the main thread, which yields
// the reference and fills the handle, then lets four threads query that one handle, each writing
// to its own Answers. Calls made too early, with bad arguments or on a handle whose budget is too
// small must return BW_EARG.
struct Answers {
  std::vector<double> value;
  std::vector<unsigned char> status;
  // The sizes are compared first so that memcmp never runs past the shorter vector. Comparing
  // bytes lets equal NaN answers match.
  bool operator==(const Answers &o) const {
    return value.size() == o.value.size() &&
           std::memcmp(value.data(), o.value.data(), value.size() * sizeof(double)) == 0 &&
           status == o.status;
  }
};

// Random positions over and beyond the grid, with NaN among them.
void Positions(size_t n, std::vector<double> *lat, std::vector<double> *lon) {
  std::mt19937_64 rng(11);
  // Latitudes pass the poles by up to 5 degrees, and longitudes span 600 degrees, more than one
  // turn, so both outside and wrapped positions occur.
  std::uniform_real_distribution<double> a(-95, 95), b(-200, 400);
  for (size_t i = 0; i < n; i++) {
    lat->push_back(i == 7 ? std::nan("") : a(rng));
    lon->push_back(b(rng));
  }
}

bw_grid *Open(const std::string &path, const char *time, size_t budget) {
  const char *names[] = {"sst", nullptr};
  bw_grid_options opt{};
  opt.varnames = names;
  opt.time = time;
  opt.budget = budget;
  bw_grid *g = nullptr;
  // A failed open leaves no handle to ask, hence the null argument. The EXPECT does not stop the
  // test, so callers check the pointer.
  EXPECT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
  return g;
}

TEST_F(HeldCallTest, SameBitsAsSampleOnceHeldFromSeveralThreads) {
  bwtest::GridLayout lay;
  lay.rows = 300;
  lay.cols = 600;
  lay.type = NC_FLOAT;
  lay.three_dims = true;
  lay.chunk_rows = 64;
  lay.chunk_cols = 128;
  lay.lower_lat = -90;
  lay.upper_lat = 90;
  lay.left_lon = -180;
  lay.right_lon = 180;
  lay.cells = {{10, 10, -999.0}};
  lay.define = bwtest::DaysAxis(0, 10);
  const std::string path = tmp.file("g.nc");
  bwtest::MakeGrid(path, lay);
  std::vector<double> lat, lon;
  Positions(20000, &lat, &lon);
  const size_t n = lat.size();
  // One step, and a blend of the two steps that bracket a time.
  for (const char *time : {static_cast<const char *>(nullptr), "2000-01-04"}) {
    SCOPED_TRACE(time == nullptr ? "one step" : "two steps");
    bw_grid *g = Open(path, time, 0);
    ASSERT_NE(g, nullptr);
    // Nearest has to come first: its sample call leaves the grid held, so the refusal before any
    // read can be seen only in that pass.
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      Answers want{std::vector<double>(n), std::vector<unsigned char>(n)};
      Answers got = want;
      // Not held before a call has read the grid: nothing answered.
      if (method == BW_NEAREST) {
        EXPECT_EQ(BW_EARG, bw_grid_sample_held(g, method, n, lat.data(), lon.data(),
                                               got.value.data(), nullptr, got.status.data()));
      }
      // Must finish before the threads start, since it is the call that reads the grid into the
      // handle.
      ASSERT_EQ(0, bw_grid_sample(g, method, n, lat.data(), lon.data(), want.value.data(),
                                  want.status.data()))
          << bw_grid_last_error(g);
      std::vector<Answers> each(4, got);
      // Starts at -1 so that a result no thread has written cannot pass for success.
      std::vector<int> rc(4, -1);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
          // The index t is captured by value because the loop goes on changing it. Each thread
          // writes only its own elements, and the checks wait until all have joined.
          rc[t] = bw_grid_sample_held(g, method, n, lat.data(), lon.data(), each[t].value.data(),
                                      nullptr, each[t].status.data());
        });
      for (std::thread &t : threads) t.join();
      for (int t = 0; t < 4; t++) {
        EXPECT_EQ(0, rc[t]);
        EXPECT_TRUE(each[t] == want) << "thread " << t << " method " << method;
      }
    }
    EXPECT_EQ(BW_EARG,
              bw_grid_sample_held(g, 7, n, lat.data(), lon.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(BW_EARG, bw_grid_sample_held(g, BW_NEAREST, n, nullptr, lon.data(), nullptr, nullptr,
                                           nullptr));
    bw_grid_close(g);
  }
  EXPECT_EQ(BW_EARG, bw_grid_sample_held(nullptr, BW_NEAREST, 0, nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
  // A budget that cannot hold the grid: answered in tiles, never held.
  bw_grid *small = Open(path, nullptr, 300 * 1024);
  // One step of floats takes 300 * 600 * 4 = 720000 bytes, against a budget of 307200.
  ASSERT_NE(small, nullptr);
  Answers a{std::vector<double>(n), std::vector<unsigned char>(n)};
  ASSERT_EQ(0, bw_grid_sample(small, BW_NEAREST, n, lat.data(), lon.data(), a.value.data(),
                              a.status.data()));
  // The sample call above succeeded, yet that alone does not make the grid held.
  EXPECT_EQ(BW_EARG, bw_grid_sample_held(small, BW_NEAREST, n, lat.data(), lon.data(),
                                         a.value.data(), nullptr, a.status.data()));
  bw_grid_close(small);
}

}  // namespace
