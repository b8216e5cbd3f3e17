// The classic functions on inputs that once crashed them or printed wrong
// numbers, run on real files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdlib>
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
// chunks: each chunk is inflated once for a block of positions, never once
// per tile, and the answers are those of the single functions bit for bit.
TEST_F(LibrarySafetyTest, BatchReadsChunksLargerThanTheBudgetOnce) {
  struct Case {
    const char *name, *budget;
    size_t chunk_rows, chunk_cols, n, most_reads;
  } cases[] = {{"one chunk, smallest budget", "16384", 360, 720, 2000, 1},
               {"one chunk", "1048576", 360, 720, 2000, 1},
               {"2 x 2 chunks, one block of positions", "1048576", 180, 360, 2000, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("BRINDLEWICK_GRID_BATCH_BYTES", c.budget, 1);
    const std::string path = MakeChunkedGrid(tmp, "big.nc", 360, 720, c.chunk_rows, c.chunk_cols);
    const char *names[] = {"z", nullptr};
    gridinfo_t *grid = allocate_gridinfo();
    ASSERT_EQ(0, init_gridinfo(path.c_str(), names, grid));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> la(-89.9f, 89.9f), lo(-179.9f, 179.9f);
    std::vector<float> lat(c.n), lon(c.n);
    for (size_t i = 0; i < c.n; i++) {
      lat[i] = la(rng);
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

}  // namespace
