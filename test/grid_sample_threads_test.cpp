// The sampling path's threads: work shared out in pieces covers every item
// once, and a grid held whole (read from many chunks, some never written,
// their buffers used again from chunk to chunk, on one thread and on
// several) gives every cell's stored value.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "grid_sample.h"
#include "ncbuild.h"
#include "tempdir.h"
#include "worker_pool.h"

namespace {

// Sets BRINDLEWICK_THREADS for one scope.
class Threads {
 public:
  // Saves the current setting before replacing it, and the destructor puts it back, so objects in
  // nested scopes unwind to the outer value.
  explicit Threads(int n) {
    const char *was = std::getenv("BRINDLEWICK_THREADS");
    // Presence is kept apart from the text: a variable that was set but empty must come back
    // empty, not unset.
    had_ = was != nullptr;
    // Copied before setenv runs, since that call may change or free the storage behind getenv's
    // pointer.
    if (had_) was_ = was;
    setenv("BRINDLEWICK_THREADS", std::to_string(n).c_str(), 1);
  }
  ~Threads() {
    if (had_)
      setenv("BRINDLEWICK_THREADS", was_.c_str(), 1);
    else
      unsetenv("BRINDLEWICK_THREADS");
  }
  Threads(const Threads &) = delete;
  Threads &operator=(const Threads &) = delete;

 private:
  bool had_ = false;
  std::string was_;
};

TEST(ParallelPiecesTest, EveryItemOnceInPiecesNoLargerThanAsked) {
  struct Case {
    size_t n;
    int threads;
    size_t min_share, piece;
  };
  const Case cases[] = {
      {0, 4, 16, 4},
      {1, 4, 16, 4},
      {15, 4, 16, 4},
      {17, 4, 16, 4},
      {131072, 4, 16384, 2048},
      {131071, 3, 16384, 2048},
      {1000, 8, 1, 1},
      {999, 2, 0, 0},
      {5000, 1, 1, 7},
  };
  for (const Case &c : cases) {
    // One counter per item, atomic because pieces may run on different threads. An item handed out
    // twice ends at 2 and a missed one stays at 0, so the check after the call catches both.
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<size_t> largest{0};
    bw::parallel_pieces(c.n, c.threads, c.min_share, c.piece, [&](size_t begin, size_t end) {
      ASSERT_LT(begin, end);
      ASSERT_LE(end, c.n);
      size_t was = largest.load();
      // A failed exchange loads the current maximum into was, so the loop ends either when this
      // size is stored or when an equal or larger one is already there.
      while (end - begin > was && !largest.compare_exchange_weak(was, end - begin)) {
      }
      for (size_t i = begin; i < end; i++) seen[i]++;
    });
    for (size_t i = 0; i < c.n; i++) ASSERT_EQ(1, seen[i].load()) << "n " << c.n << " item " << i;
    // One thread's worth, or pieces: never more than asked for once the
    // work is shared.
    const size_t min_share = c.min_share == 0 ? 1 : c.min_share;
    // The piece limit is checked only with two full shares of work. 17 items with a share of 16
    // fall short of 32 and may run as one piece, while 131071 items exceed 2 * 16384 and must come
    // in pieces of at most 2048.
    if (c.threads > 1 && c.n >= 2 * min_share) {
      EXPECT_LE(largest.load(), std::max<size_t>(c.piece, 1));
    }
  }
}

// rows x cols floats in chunks of 100 x 100, deflated and shuffled; the
// chunks of every third chunk row but one never written (fill), a few
// cells fill.
std::string WriteGrid(const bwtest::TempDir &tmp, size_t rows, size_t cols,
                      std::vector<float> *want) {
  const std::string path = tmp.file("held.nc");
  const int ncid = bwtest::CreateNc4(path);
  int dlat, dlon, vlat, vlon, var;
  EXPECT_EQ(NC_NOERR, nc_def_dim(ncid, "lat", rows, &dlat));
  EXPECT_EQ(NC_NOERR, nc_def_dim(ncid, "lon", cols, &dlon));
  EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dlat, &vlat));
  EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dlon, &vlon));
  const int dims[2] = {dlat, dlon};
  EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &var));
  const size_t chunks[2] = {100, 100};
  EXPECT_EQ(NC_NOERR, nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks));
  EXPECT_EQ(NC_NOERR, nc_def_var_deflate(ncid, var, 1, 1, 1));
  const float fill = -999.0f;
  EXPECT_EQ(NC_NOERR, nc_put_att_float(ncid, var, "_FillValue", NC_FLOAT, 1, &fill));
  EXPECT_EQ(NC_NOERR, nc_enddef(ncid));
  std::vector<double> lat(rows), lon(cols);
  // Cell centres: 1200 rows give a step of 0.15 degrees and a first centre at -89.925.
  for (size_t i = 0; i < rows; i++) lat[i] = -90 + (i + 0.5) * 180.0 / rows;
  for (size_t j = 0; j < cols; j++) lon[j] = -180 + (j + 0.5) * 360.0 / cols;
  EXPECT_EQ(NC_NOERR, nc_put_var_double(ncid, vlat, lat.data()));
  EXPECT_EQ(NC_NOERR, nc_put_var_double(ncid, vlon, lon.data()));
  // Everything starts as NaN, the mark for no data, so skipped rows and fill cells need no further
  // handling.
  want->assign(rows * cols, NAN);
  std::vector<float> row(cols);
  for (size_t i = 0; i < rows; i++) {
    // Whole chunk rows are skipped, so their chunks are never created in the file. With 1200 rows
    // these are chunk rows 1, 4, 7 and 10 of 12.
    if (i / 100 % 3 == 1) continue;  // left unwritten
    for (size_t j = 0; j < cols; j++) {
      row[j] =
          (i * 7 + j * 3) % 101 == 0 ? fill : static_cast<float>(std::sin(0.01 * i) * j + 1e-3 * i);
      if (row[j] != fill) (*want)[i * cols + j] = row[j];
    }
    // One grid row per write, which crosses every chunk of its chunk row: 10 of them for 1000
    // columns.
    const size_t start[2] = {i, 0}, count[2] = {1, cols};
    EXPECT_EQ(NC_NOERR, nc_put_vara_float(ncid, var, start, count, row.data()));
  }
  EXPECT_EQ(NC_NOERR, nc_close(ncid));
  return path;
}

using HeldGridTest = bwtest::TempDirTest;

TEST_F(HeldGridTest, EveryCellFromOneThreadAndFromSeveral) {
  const size_t rows = 1200, cols = 1000;  // 120 chunks
  std::vector<float> want;
  const std::string path = WriteGrid(tmp, rows, cols, &want);
  std::vector<double> lat, lon;
  for (size_t i = 0; i < rows; i++)
    for (size_t j = 0; j < cols; j++) {
      // The same formula as in WriteGrid puts each point on a cell centre, where the nearest cell
      // is that cell. Rows run outermost, so point k answers want[k].
      lat.push_back(-90 + (i + 0.5) * 180.0 / rows);
      lon.push_back(-180 + (j + 0.5) * 360.0 / cols);
    }
  for (int threads : {1, 4}) {
    // Set before the open, so that opening and sampling both run under this thread count.
    Threads t(threads);
    const char *names[] = {"z", nullptr};
    bw_grid_options opt{};
    opt.varnames = names;
    bw_grid *g = nullptr;
    ASSERT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
    std::vector<double> value(lat.size());
    std::vector<unsigned char> status(lat.size());
    ASSERT_EQ(0, bw_grid_sample(g, BW_NEAREST, lat.size(), lat.data(), lon.data(), value.data(),
                                status.data()))
        << bw_grid_last_error(g);
    bw_grid_close(g);
    // Counted and checked once per run, so a broken read gives one failure and not up to 1.2
    // million.
    size_t wrong = 0;
    for (size_t k = 0; k < want.size(); k++) {
      const bool nodata = std::isnan(want[k]);
      // Equality is exact because nearest sampling does no arithmetic and every float widens to
      // double without loss. A cell without data must have both the status and a NaN value.
      if (status[k] != (nodata ? BW_NODATA : BW_OK) ||
          (!nodata && value[k] != static_cast<double>(want[k])) ||
          (nodata && !std::isnan(value[k])))
        wrong++;
    }
    EXPECT_EQ(0u, wrong) << threads << " threads";
  }
}

}  // namespace
