// The classic functions on inputs that once crashed them or printed wrong
// numbers, run on real files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "chunk_reader.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

class LibrarySafetyTest : public bwtest::TempDirTest {};

// A null grid is "no answer" for both single look-ups, output untouched.
TEST_F(LibrarySafetyTest, NullGridGivesOneAndLeavesTheValue) {
  using Lookup = int (*)(gridinfo_t *, float, float, double *);
  for (Lookup f : {&get_bylatlon, &interp_gridvar}) {
    double v = 3;
    EXPECT_EQ(1, f(nullptr, 0, 0, &v));
    EXPECT_EQ(3, v);
  }
}

// Dimension lengths beyond 32 bits are listed whole.
TEST_F(LibrarySafetyTest, ListingPrintsLongDimensionsWhole) {
  const std::string path = tmp.file("long.nc");
  int ncid = bwtest::CreateNc4(path), dim;
  NC_OK(nc_def_dim(ncid, "big", 3000000000u, &dim));
  NC_OK(nc_def_dim(ncid, "small", 7, &dim));
  NC_OK(nc_close(ncid));
  bwtest::ChildResult r = bwtest::RunInChild([&] {
    grp_nc_t grp{};
    grp.ncid = bwtest::OpenNc(path);
    load_grp_nc(&grp);
    print_dims_nc(grp.dims, grp.ndims);
    free_grp_nc(&grp);
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("\tbig = 3000000000 ;\n\tsmall = 7 ;\n", r.out);
}

// A deflated grid of rows x cols floats stored in chunks of chunk_rows x
// chunk_cols, with the geometry in global attributes.
std::string MakeChunkedGrid(const bwtest::TempDir &tmp, const char *name, size_t rows, size_t cols,
                            size_t chunk_rows, size_t chunk_cols) {
  const std::string path = tmp.file(name);
  int ncid = bwtest::CreateNc4(path), dims[2], var;
  nc_def_dim(ncid, "lat", rows, &dims[0]);
  nc_def_dim(ncid, "lon", cols, &dims[1]);
  nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &var);
  const size_t chunks[2] = {chunk_rows, chunk_cols};
  nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks);
  nc_def_var_deflate(ncid, var, 1, 1, 1);
  const double lower = -90, upper = 90, left = -180, right = 180;
  nc_put_att_double(ncid, NC_GLOBAL, "lower_lat", NC_DOUBLE, 1, &lower);
  nc_put_att_double(ncid, NC_GLOBAL, "upper_lat", NC_DOUBLE, 1, &upper);
  nc_put_att_double(ncid, NC_GLOBAL, "left_lon", NC_DOUBLE, 1, &left);
  nc_put_att_double(ncid, NC_GLOBAL, "right_lon", NC_DOUBLE, 1, &right);
  nc_enddef(ncid);
  std::vector<float> v(rows * cols);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<float>(i % 9973) * 0.25f;
  nc_put_var_float(ncid, var, v.data());
  nc_close(ncid);
  return path;
}

// A variable stored in chunks larger than the batch budget is read in whole
// chunks: each chunk is inflated once for a block of positions, or once for
// the call when the positions are more than a block holds, never once per
// tile, and the answers are those of the single functions bit for bit.
TEST_F(LibrarySafetyTest, BatchReadsChunksLargerThanTheBudgetOnce) {
  struct Case {
    const char *name, *budget;
    size_t rows, cols, chunk_rows, chunk_cols, n, most_reads;
    bool on_edge;  // every other position just south of the middle row of chunks
  } cases[] = {
      {"one chunk, smallest budget", "16384", 360, 720, 360, 720, 2000, 1, false},
      {"one chunk", "1048576", 360, 720, 360, 720, 2000, 1, false},
      {"2 x 2 chunks, one block of positions", "1048576", 360, 720, 180, 360, 2000, 4, false},
      {"2 x 2 chunks, smallest budget", "16384", 360, 720, 180, 360, 2000, 4, false},
      // Half the bilinear positions straddle two rows of chunks: more than
      // the lists hold, the rest gathered in blocks.
      {"2 x 2 chunks, positions on a chunk edge", "16384", 360, 720, 180, 360, 2000, 24, true},
      // 1440 chunks: nearest cells are gathered block by block (fewer reads
      // than a pass per chunk), bilinear ones read in passes.
      {"chunks of one row", "16384", 1440, 2880, 1, 2880, 2000, 5000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("BRINDLEWICK_GRID_BATCH_BYTES", c.budget, 1);
    const std::string path =
        MakeChunkedGrid(tmp, "big.nc", c.rows, c.cols, c.chunk_rows, c.chunk_cols);
    const char *names[] = {"z", nullptr};
    gridinfo_t *grid = allocate_gridinfo();
    ASSERT_EQ(0, init_gridinfo(path.c_str(), names, grid));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> la(-89.9f, 89.9f), lo(-179.9f, 179.9f);
    std::uniform_real_distribution<float> edge(-0.45f, -0.05f);
    std::vector<float> lat(c.n), lon(c.n);
    for (size_t i = 0; i < c.n; i++) {
      lat[i] = c.on_edge && i % 2 ? edge(rng) : la(rng);
      lon[i] = lo(rng);
    }
    using Many = size_t (*)(gridinfo_t *, size_t, const float *, const float *, double *, int *);
    using One = int (*)(gridinfo_t *, float, float, double *);
    const std::pair<Many, One> kinds[] = {{&get_bylatlon_many, &get_bylatlon},
                                          {&interp_gridvar_many, &interp_gridvar}};
    for (const auto &k : kinds) {
      std::vector<double> many(c.n), one(c.n);
      std::vector<int> res(c.n);
      const size_t before = bw::reader_totals().chunks_read;
      k.first(grid, c.n, lat.data(), lon.data(), many.data(), res.data());
      EXPECT_LE(bw::reader_totals().chunks_read - before, c.most_reads);
      for (size_t i = 0; i < c.n; i++) {
        EXPECT_EQ(res[i], k.second(grid, lat[i], lon[i], &one[i]));
        EXPECT_EQ(one[i], many[i]) << i;
      }
    }
    nc_close(grid->ncid);
    std::free(grid);
  }
  unsetenv("BRINDLEWICK_GRID_BATCH_BYTES");
}

// The peak resident memory of this process since reset_peak(), in KiB
// above what it held at the reset; -1 where Linux cannot reset the peak.
long reset_peak() {
  FILE *f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return -1;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok ? 0 : -1;
}

long status_kib(const char *field) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, std::strlen(field)) == 0)
      v = std::atol(line + std::strlen(field));
  std::fclose(f);
  return v;
}

// A batch call on a variable stored as one large deflated chunk holds its
// budget and that one chunk, not the chunk's stored bytes and a second,
// inflated copy besides: the chunk is inflated straight into the window.
TEST_F(LibrarySafetyTest, BatchOnOneLargeChunkHoldsTheBudgetPlusOneChunk) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory is the sanitizer's here";
#endif
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr)
    GTEST_SKIP() << "resident memory is valgrind's here";
  const size_t rows = 1440, cols = 2880;
  const std::string path = tmp.file("one.nc");
  {
    int ncid = bwtest::CreateNc4(path), dims[2], var;
    NC_OK(nc_def_dim(ncid, "lat", rows, &dims[0]));
    NC_OK(nc_def_dim(ncid, "lon", cols, &dims[1]));
    NC_OK(nc_def_var(ncid, "z", NC_FLOAT, 2, dims, &var));
    const size_t chunks[2] = {rows, cols};
    NC_OK(nc_def_var_chunking(ncid, var, NC_CHUNKED, chunks));
    NC_OK(nc_def_var_deflate(ncid, var, 1, 1, 1));
    const double geo[4] = {-90, 90, -180, 180};
    const char *names[4] = {"lower_lat", "upper_lat", "left_lon", "right_lon"};
    for (int i = 0; i < 4; i++)
      NC_OK(nc_put_att_double(ncid, NC_GLOBAL, names[i], NC_DOUBLE, 1, &geo[i]));
    NC_OK(nc_enddef(ncid));
    // Noise: the stored chunk is nearly as large as the inflated one.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0, 100);
    std::vector<float> v(rows * cols);
    for (float &x : v) x = noise(rng);
    NC_OK(nc_put_var_float(ncid, var, v.data()));
    NC_OK(nc_close(ncid));
  }
  const size_t budget = size_t{1} << 20, chunk_kib = rows * cols * sizeof(float) / 1024;
  bwtest::ChildResult r = bwtest::RunInChild([&] {
    setenv("BRINDLEWICK_GRID_BATCH_BYTES", std::to_string(budget).c_str(), 1);
    const char *names[] = {"z", nullptr};
    gridinfo_t *grid = allocate_gridinfo();
    if (init_gridinfo(path.c_str(), names, grid) != 0) std::exit(3);
    const size_t n = 2000;
    std::vector<float> lat(n), lon(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> la(-89.9f, 89.9f), lo(-179.9f, 179.9f);
    for (size_t i = 0; i < n; i++) {
      lat[i] = la(rng);
      lon[i] = lo(rng);
    }
    std::vector<double> value(n);
    std::vector<int> result(n);
    // Settled first: the library's threads and netCDF's state are made.
    get_bylatlon_many(grid, 1, lat.data(), lon.data(), value.data(), result.data());
    if (reset_peak() != 0) std::exit(4);
    const long before = status_kib("VmRSS:");
    interp_gridvar_many(grid, n, lat.data(), lon.data(), value.data(), result.data());
    get_bylatlon_many(grid, n, lat.data(), lon.data(), value.data(), result.data());
    std::printf("%ld\n", status_kib("VmHWM:") - before);
    nc_close(grid->ncid);
    std::free(grid);
  });
  if (r.exited && r.status == 4) GTEST_SKIP() << "the kernel cannot reset the peak memory";
  ASSERT_EQ(0, r.status) << r.err;
  const long grown = std::atol(r.out.c_str());
  // The budget, the chunk, and 2 MiB for the reader's pieces and zlib.
  EXPECT_LE(grown, static_cast<long>(budget / 1024 + chunk_kib + 2048)) << "KiB";
  EXPECT_GE(grown, static_cast<long>(chunk_kib / 2)) << "KiB: the chunk was not read?";
}

}  // namespace
