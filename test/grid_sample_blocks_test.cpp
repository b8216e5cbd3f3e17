// The sampling path's blocks: every reading strategy gives the answers of one
// window bit for bit, a chunk larger than the budget is read once per call
// (and kept for the next call when it fits), and the handle keeps within its
// budget.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chunk_reader.h"
#include "grid_sample.h"
#include "internal.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

// A global float grid of rows x cols cells in chunks of chunk_r x chunk_c
// (deflated), with a time axis of steps (0: none); some cells are fill.
std::string WriteGrid(const bwtest::TempDir &tmp, const std::string &name, size_t rows, size_t cols,
                      size_t chunk_r, size_t chunk_c, size_t steps = 0) {
  const std::string path = tmp.file(name);
  int ncid = bwtest::CreateNc4(path);
  int dt = -1, dlat, dlon, vt = -1, vlat, vlon, var;
  std::vector<int> dims;
  if (steps > 0) {
    EXPECT_EQ(NC_NOERR, nc_def_dim(ncid, "time", steps, &dt));
    EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "time", NC_DOUBLE, 1, &dt, &vt));
    EXPECT_EQ(NC_NOERR, nc_put_att_text(ncid, vt, "units", 21, "days since 2000-01-01"));
    dims.push_back(dt);
  }
  EXPECT_EQ(NC_NOERR, nc_def_dim(ncid, "lat", rows, &dlat));
  EXPECT_EQ(NC_NOERR, nc_def_dim(ncid, "lon", cols, &dlon));
  EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "lat", NC_DOUBLE, 1, &dlat, &vlat));
  EXPECT_EQ(NC_NOERR, nc_def_var(ncid, "lon", NC_DOUBLE, 1, &dlon, &vlon));
  dims.push_back(dlat);
  dims.push_back(dlon);
  EXPECT_EQ(NC_NOERR,
            nc_def_var(ncid, "z", NC_FLOAT, static_cast<int>(dims.size()), dims.data(), &var));
  const size_t chunks[3] = {1, chunk_r, chunk_c};
  EXPECT_EQ(NC_NOERR, nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks + (steps > 0 ? 0 : 1)));
  EXPECT_EQ(NC_NOERR, nc_def_var_deflate(ncid, var, 1, 1, 1));
  const float fill = -999.0f;
  EXPECT_EQ(NC_NOERR, nc_put_att_float(ncid, var, "_FillValue", NC_FLOAT, 1, &fill));
  EXPECT_EQ(NC_NOERR, nc_enddef(ncid));
  std::vector<double> lat(rows), lon(cols);
  for (size_t i = 0; i < rows; i++) lat[i] = -90 + (i + 0.5) * 180.0 / rows;
  for (size_t j = 0; j < cols; j++) lon[j] = -180 + (j + 0.5) * 360.0 / cols;
  EXPECT_EQ(NC_NOERR, nc_put_var_double(ncid, vlat, lat.data()));
  EXPECT_EQ(NC_NOERR, nc_put_var_double(ncid, vlon, lon.data()));
  const size_t layers = steps > 0 ? steps : 1;
  std::vector<float> z(layers * rows * cols);
  for (size_t k = 0; k < z.size(); k++) {
    const size_t i = k / cols % rows, j = k % cols, t = k / (rows * cols);
    z[k] = (i * 7 + j * 3) % 101 == 0
               ? fill
               : static_cast<float>(std::sin(0.01 * i) * std::cos(0.02 * j) + 0.5 * t);
  }
  EXPECT_EQ(NC_NOERR, nc_put_var_float(ncid, var, z.data()));
  if (steps > 0) {
    std::vector<double> t(steps);
    for (size_t k = 0; k < steps; k++) t[k] = static_cast<double>(k);
    EXPECT_EQ(NC_NOERR, nc_put_var_double(ncid, vt, t.data()));
  }
  EXPECT_EQ(NC_NOERR, nc_close(ncid));
  return path;
}

struct Answers {
  std::vector<double> value;
  std::vector<unsigned char> status;
};

bw_grid *Open(const std::string &path, size_t budget, const char *time = nullptr) {
  bw_grid_options opt{};
  opt.budget = budget;
  opt.time = time;
  bw_grid *g = nullptr;
  EXPECT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
  return g;
}

Answers Sample(bw_grid *g, int method, const std::vector<double> &lat,
               const std::vector<double> &lon) {
  Answers a{std::vector<double>(lat.size()), std::vector<unsigned char>(lat.size())};
  EXPECT_EQ(0, bw_grid_sample(g, method, lat.size(), lat.data(), lon.data(), a.value.data(),
                              a.status.data()))
      << bw_grid_last_error(g);
  return a;
}

void ExpectSame(const Answers &want, const Answers &got) {
  ASSERT_EQ(want.value.size(), got.value.size());
  EXPECT_EQ(want.status, got.status);
  EXPECT_EQ(0, std::memcmp(want.value.data(), got.value.data(), want.value.size() * 8));
}

// n positions all over the globe (a few outside: NaN, |lat| > 90).
void Positions(size_t n, unsigned seed, std::vector<double> *lat, std::vector<double> *lon) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> la(-90, 90), lo(-180, 180);
  lat->clear();
  lon->clear();
  for (size_t i = 0; i < n; i++) {
    lat->push_back(i % 97 == 5 ? 91.0 : la(rng));
    lon->push_back(i % 89 == 3 ? NAN : lo(rng));
  }
}

size_t ChunksRead() { return bw::reader_totals().chunks_read; }

using BlocksTest = bwtest::TempDirTest;

// One chunk of 1 MiB, and 2 x 2 chunks of 256 KiB: at a budget whose share
// the chunks exceed, every strategy (gathered blocks, one pass per chunk,
// with one time step or two) gives the window's answers. The one chunk is
// read once per call; so are the four when the positions fit one block of
// the budget's lists or the passes pay (the cost model's choice), and
// otherwise at most once per block.
TEST_F(BlocksTest, WholeChunksGiveTheWindowsAnswersAndAreReadOncePerCall) {
  struct Case {
    const char *name;
    size_t chunk_r, chunk_c, chunks;
    size_t n;
    const char *time;
    size_t reads_nearest, reads_bilinear;  // 0: the chunks, once each
  };
  const Case cases[] = {
      {"one chunk, one block", 360, 720, 1, 2000, nullptr, 0, 0},
      {"one chunk, many blocks", 360, 720, 1, 60000, nullptr, 0, 0},
      {"2 x 2 chunks, one block", 180, 360, 4, 2000, nullptr, 0, 0},
      // Nearest: 5 blocks of 12500 positions gather; bilinear: passes.
      {"2 x 2 chunks, many blocks", 180, 360, 4, 60000, nullptr, 4 * 5, 0},
      {"2 x 2 chunks, two time steps", 180, 360, 8, 20000, "2000-01-01T12:00", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        WriteGrid(tmp, "g.nc", 360, 720, c.chunk_r, c.chunk_c, c.time != nullptr ? 2 : 0);
    std::vector<double> lat, lon;
    Positions(c.n, 7, &lat, &lon);
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      bw_grid *window = Open(path, size_t{256} << 20, c.time);
      const Answers want = Sample(window, method, lat, lon);
      bw_grid_close(window);
      bw_grid *g = Open(path, 400000, c.time);
      for (int call = 0; call < 2; call++) {
        const size_t before = ChunksRead();
        ExpectSame(want, Sample(g, method, lat, lon));
        const size_t most = method == BW_NEAREST ? c.reads_nearest : c.reads_bilinear;
        if (most == 0)
          EXPECT_EQ(c.chunks, ChunksRead() - before);
        else
          EXPECT_LE(ChunksRead() - before, most);
      }
      bw_grid_close(g);
    }
  }
}

// A chunk that fits the budget is read by the first call and kept for the
// next.
TEST_F(BlocksTest, AChunkThatFitsTheBudgetIsKeptBetweenCalls) {
  const std::string path = WriteGrid(tmp, "g.nc", 360, 720, 360, 720);
  std::vector<double> lat, lon;
  Positions(2000, 3, &lat, &lon);
  bw_grid *g = Open(path, 0);
  size_t before = ChunksRead();
  const Answers first = Sample(g, BW_BILINEAR, lat, lon);
  EXPECT_EQ(1u, ChunksRead() - before);
  before = ChunksRead();
  ExpectSame(first, Sample(g, BW_BILINEAR, lat, lon));
  EXPECT_EQ(0u, ChunksRead() - before);
  bw_grid_close(g);
}

// Calls whose positions move across the grid a little at a time (records
// sorted by latitude or by longitude, a track) at a budget that holds the
// grid: the windows give way to the whole grid once they come to half of
// it, so each chunk is read once when the windows are bands of whole rows
// of chunks (copied into it) and at most twice otherwise; a second pass
// reads nothing, and the answers are those of one call over them all.
TEST_F(BlocksTest, CallsThatMoveAcrossTheGridStopReadingChunksAgain) {
  const std::string path = WriteGrid(tmp, "g.nc", 360, 720, 45, 90);
  const size_t chunks = 8 * 8;
  std::vector<double> lat, lon;
  Positions(20000, 9, &lat, &lon);
  struct Case {
    const char *name;
    bool by_lat;
    size_t most;
  };
  for (const Case &c :
       {Case{"by latitude", true, chunks}, Case{"by longitude", false, 2 * chunks}}) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> order(lat.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    const std::vector<double> &key = c.by_lat ? lat : lon;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return !std::isnan(key[a]) && (std::isnan(key[b]) || key[a] < key[b]);
    });
    std::vector<double> la, lo;
    for (size_t i : order) {
      la.push_back(lat[i]);
      lo.push_back(lon[i]);
    }
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      bw_grid *one = Open(path, 0);
      const Answers want = Sample(one, method, la, lo);
      bw_grid_close(one);
      bw_grid *g = Open(path, 0);
      for (int pass = 0; pass < 2; pass++) {
        const size_t before = ChunksRead();
        Answers got{std::vector<double>(la.size()), std::vector<unsigned char>(la.size())};
        for (size_t i = 0; i < la.size(); i += 250) {
          const size_t n = std::min<size_t>(250, la.size() - i);
          ASSERT_EQ(0, bw_grid_sample(g, method, n, la.data() + i, lo.data() + i,
                                      got.value.data() + i, got.status.data() + i));
        }
        ExpectSame(want, got);
        if (pass == 0) {
          EXPECT_LE(ChunksRead() - before, c.most);
          if (c.by_lat) {
            EXPECT_EQ(chunks, ChunksRead() - before);
          }
        } else {
          EXPECT_EQ(0u, ChunksRead() - before);
        }
      }
      bw_grid_close(g);
    }
  }
}

// Every allocation of a call's blocks and lists, added up, stays within the
// budget less the reader's share; a variable in chunks larger than the share
// may hold one chunk beyond it. Tiny budgets still answer as the window does.
size_t g_allocated = 0;
bool CountAllocation(size_t size) {
  g_allocated += size;
  return true;
}

TEST_F(BlocksTest, AllocationsStayWithinTheBudget) {
  const std::string path = WriteGrid(tmp, "g.nc", 360, 720, 45, 90);
  const size_t chunk = 45 * 90 * sizeof(float);
  std::vector<double> lat, lon;
  Positions(30000, 11, &lat, &lon);
  bw_grid *window = Open(path, 0);
  const Answers want = Sample(window, BW_BILINEAR, lat, lon);
  bw_grid_close(window);
  for (size_t budget : {size_t{1000}, size_t{20000}, size_t{100000}, size_t{1} << 20}) {
    SCOPED_TRACE(budget);
    bw_grid *g = Open(path, budget);
    g_allocated = 0;
    bw::alloc_hook = CountAllocation;
    const Answers got = Sample(g, BW_BILINEAR, lat, lon);
    bw::alloc_hook = nullptr;
    ExpectSame(want, got);
    const size_t rest = budget - std::min(bw::kDefaultReadBudget, budget / 4);
    EXPECT_GT(g_allocated, 0u);
    EXPECT_LE(g_allocated, rest + (chunk > rest / 4 ? chunk + 256 : 0));
    bw_grid_close(g);
  }
}

}  // namespace

// A budget set on an open handle applies from the next call: raised to hold
// the whole grid, the second call reads nothing; lowered again, the blocks
// beyond it go and a call reads again. The answers never change.
TEST_F(BlocksTest, SetBudgetAppliesToLaterCalls) {
  const std::string path = WriteGrid(tmp, "g.nc", 360, 720, 45, 90);
  std::vector<double> lat, lon;
  Positions(20000, 5, &lat, &lon);
  bw_grid *g = Open(path, 100000);
  const Answers small = Sample(g, BW_BILINEAR, lat, lon);
  ASSERT_EQ(0, bw_grid_set_budget(g, size_t{64} << 20));
  size_t before = ChunksRead();
  ExpectSame(small, Sample(g, BW_BILINEAR, lat, lon));
  EXPECT_LE(ChunksRead() - before, 64u);
  before = ChunksRead();
  ExpectSame(small, Sample(g, BW_BILINEAR, lat, lon));
  EXPECT_EQ(0u, ChunksRead() - before);
  ASSERT_EQ(0, bw_grid_set_budget(g, 100000));
  before = ChunksRead();
  ExpectSame(small, Sample(g, BW_BILINEAR, lat, lon));
  EXPECT_GT(ChunksRead() - before, 0u);
  // 0 is the default budget, which holds this grid whole.
  ASSERT_EQ(0, bw_grid_set_budget(g, 0));
  ExpectSame(small, Sample(g, BW_BILINEAR, lat, lon));
  before = ChunksRead();
  ExpectSame(small, Sample(g, BW_BILINEAR, lat, lon));
  EXPECT_EQ(0u, ChunksRead() - before);
  bw_grid_close(g);
  EXPECT_EQ(BW_EARG, bw_grid_set_budget(nullptr, 1000));
}

// Positions sorted by chunk, as the program sorts its records, at a budget
// far below the grid (that holds two rows of chunks) and below the call's
// keys: each chunk is read once, nearest and bilinear, and every thread
// count gives the window's answers.
TEST_F(BlocksTest, SortedBlocksOfTilesReadEachChunkOnce) {
  struct Case {
    const char *name;
    size_t chunk_r, chunk_c, budget;
  };
  const Case cases[] = {
      {"small chunks", 45, 45, 512 << 10},
      {"one-row chunks", 1, 720, 1 << 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteGrid(tmp, "g.nc", 360, 720, c.chunk_r, c.chunk_c);
    std::vector<double> lat, lon;
    Positions(90000, 13, &lat, &lon);
    // Sorted by the chunk of the nearest cell, input order within a chunk.
    std::vector<size_t> order(lat.size());
    auto chunk = [&](size_t i) -> size_t {
      if (!(std::fabs(lat[i]) <= 90) || std::isnan(lon[i])) return 0;
      const size_t r = std::min<size_t>(359, static_cast<size_t>((lat[i] + 90) * 2));
      const size_t col = std::min<size_t>(719, static_cast<size_t>((lon[i] + 180) * 2));
      return r / c.chunk_r * (720 / c.chunk_c) + col / c.chunk_c;
    };
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return chunk(a) < chunk(b); });
    std::vector<double> slat, slon;
    for (size_t i : order) {
      slat.push_back(lat[i]);
      slon.push_back(lon[i]);
    }
    const size_t chunks = (360 / c.chunk_r) * (720 / c.chunk_c);
    for (int method : {BW_NEAREST, BW_BILINEAR}) {
      bw_grid *window = Open(path, size_t{256} << 20);
      const Answers want = Sample(window, method, slat, slon);
      bw_grid_close(window);
      for (const char *threads : {"1", "4"}) {
        setenv("BRINDLEWICK_THREADS", threads, 1);
        bw_grid *g = Open(path, c.budget);
        const size_t before = ChunksRead();
        ExpectSame(want, Sample(g, method, slat, slon));
        // Bilinear: a tile a stencil reaches across the seam may go and
        // come back once.
        const size_t reads = ChunksRead() - before;
        EXPECT_GE(reads, chunks);
        EXPECT_LE(reads, chunks + (method == BW_NEAREST ? 0 : 2)) << method << " " << threads;
        bw_grid_close(g);
      }
      unsetenv("BRINDLEWICK_THREADS");
    }
  }
}
