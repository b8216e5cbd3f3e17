// Batch look-ups against the single-position functions: on every grid shape
// and with budgets that force each reading strategy, every value and result
// must be bit for bit what get_bylatlon or interp_gridvar gives.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "factories.h"
#include "internal.h"
#include "nc_gridutils.h"
#include "ncbuild.h"
#include "tempdir.h"

namespace {

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

struct Shape {
  const char *name;
  size_t rows, cols;
  nc_type type;
  // Geometry attributes (lower_lat, upper_lat, left_lon, right_lon), or
  // coordinate variables from first to last value when coords is set.
  double lat0, lat1, lon0, lon1;
  std::optional<int> node_offset;
  bool coords;
  size_t chunk_rows, chunk_cols;  // 0: contiguous
};

const Shape kShapes[] = {
    {"global with attributes", 180, 360, NC_FLOAT, -89.5, 89.5, -179.5, 179.5, {}, false, 45, 60},
    {"node_offset 1", 180, 360, NC_FLOAT, -90, 90, -180, 180, 1, false, 64, 64},
    {"coordinate variables", 90, 180, NC_DOUBLE, -89, 89, -179, 179, {}, true, 30, 50},
    {"north to south", 180, 360, NC_DOUBLE, 89.5, -89.5, -179.5, 179.5, {}, false, 0, 0},
    {"across the 180 meridian", 40, 60, NC_FLOAT, -9.75, 9.75, 165.25, -165.25, {}, false, 16, 16},
    {"regional", 60, 80, NC_SHORT, 10.125, 24.875, -30.125, -10.375, {}, false, 25, 25},
    {"361 columns, repeated column", 181, 361, NC_FLOAT, -90, 90, -180, 180, {}, true, 50, 100},
    {"0 to 360", 90, 180, NC_FLOAT, -89, 89, 1, 359, {}, false, 0, 0},
};

// Cell values: a smooth field with noise, and some fill and NaN cells
// (the NaN cells only where the type holds them).
double CellValue(size_t r, size_t c, std::mt19937 *rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double x = u(*rng);
  if (x < 0.05) return -999.0;
  if (x < 0.08) return std::nan("");
  return 100.0 * std::sin(0.05 * static_cast<double>(r)) + 0.37 * static_cast<double>(c) + u(*rng);
}

void MakeGrid(const std::string &path, const Shape &s) {
  bwtest::GridLayout layout;
  layout.rows = s.rows;
  layout.cols = s.cols;
  layout.time_dim = false;
  layout.type = s.type;
  layout.varname = "data";
  layout.chunk_rows = s.chunk_rows;
  layout.chunk_cols = s.chunk_cols;
  if (s.coords) {
    layout.lat_name = "lat";
    layout.lon_name = "lon";
    for (size_t i = 0; i < s.rows; i++)
      layout.lat_values.push_back(s.lat0 + (s.lat1 - s.lat0) * static_cast<double>(i) /
                                               static_cast<double>(s.rows - 1));
    for (size_t j = 0; j < s.cols; j++)
      layout.lon_values.push_back(s.lon0 + (s.lon1 - s.lon0) * static_cast<double>(j) /
                                               static_cast<double>(s.cols - 1));
  } else {
    layout.lower_lat = s.lat0;
    layout.upper_lat = s.lat1;
    layout.left_lon = s.lon0;
    layout.right_lon = s.lon1;
  }
  layout.node_offset = s.node_offset;
  // Drawn row by row; the repeated column of a 361-column grid holds the
  // first column again.
  auto rng = std::make_shared<std::mt19937>(7);
  auto first = std::make_shared<double>(0);
  const nc_type type = s.type;
  const size_t cols = s.cols;
  layout.value = [=](size_t r, size_t c) {
    double v = CellValue(r, c, rng.get());
    if (type == NC_SHORT && std::isnan(v)) v = 17;
    if (c == 0) *first = v;
    return cols == 361 && c == 360 ? *first : v;
  };
  bwtest::MakeGrid(path, layout);
}

// Random positions over the grid and around it (folded and outside), plus
// the positions where the arithmetic turns: cell edges, the grid's edges,
// the poles and the seam, and not-a-number ones.
std::vector<std::pair<float, float>> Positions(const gridinfo_t &g, size_t n) {
  std::mt19937 rng(99);
  const double la = std::min(g.validLat[0], g.validLat[1]),
               lb = std::max(g.validLat[0], g.validLat[1]);
  const double oa = g.validLon[0], ob = g.validLon[1];
  std::uniform_real_distribution<double> inlat(la, lb), inlon(oa, ob);
  std::uniform_real_distribution<double> anylat(-100, 100), anylon(-400, 400);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<size_t> row(0, g.numLat), col(0, g.numLon);
  std::vector<std::pair<float, float>> p;
  const float edges[] = {static_cast<float>(la), static_cast<float>(lb), -90.0f, 90.0f};
  const float lons[] = {static_cast<float>(oa), static_cast<float>(ob), -180.0f, 180.0f};
  for (float a : edges)
    for (float o : lons) p.emplace_back(a, o);
  p.emplace_back(kNaNf, 0.0f);
  p.emplace_back(0.0f, kNaNf);
  while (p.size() < n) {
    switch (kind(rng)) {
      case 0:
        p.emplace_back(static_cast<float>(anylat(rng)), static_cast<float>(anylon(rng)));
        break;
      case 1:  // on cell edges
        p.emplace_back(static_cast<float>(g.startLat + static_cast<double>(row(rng)) * g.deltaLat),
                       static_cast<float>(g.startLon + static_cast<double>(col(rng)) * g.deltaLon));
        break;
      case 2:  // on cell centres
        p.emplace_back(
            static_cast<float>(g.startLat + (static_cast<double>(row(rng)) + 0.5) * g.deltaLat),
            static_cast<float>(g.startLon + (static_cast<double>(col(rng)) + 0.5) * g.deltaLon));
        break;
      case 3:  // along the grid's outer rows and columns
        p.emplace_back(edges[row(rng) % 2], static_cast<float>(inlon(rng)));
        p.emplace_back(static_cast<float>(inlat(rng)), lons[col(rng) % 2]);
        break;
      default:
        p.emplace_back(static_cast<float>(inlat(rng)), static_cast<float>(inlon(rng)));
    }
  }
  return p;
}

// What the single functions give for each position.
struct Answers {
  std::vector<float> lat, lon;
  std::vector<double> value[2];
  std::vector<int> result[2];
  size_t answered[2] = {0, 0};
};

Answers Singles(gridinfo_t *g, const std::vector<std::pair<float, float>> &p) {
  Answers a;
  for (auto &q : p) {
    a.lat.push_back(q.first);
    a.lon.push_back(q.second);
  }
  for (int bilinear = 0; bilinear < 2; bilinear++) {
    a.value[bilinear].assign(p.size(), 12345.0);
    a.result[bilinear].resize(p.size());
    for (size_t i = 0; i < p.size(); i++) {
      double *v = &a.value[bilinear][i];
      const int r = bilinear ? interp_gridvar(g, a.lat[i], a.lon[i], v)
                             : get_bylatlon(g, a.lat[i], a.lon[i], v);
      a.result[bilinear][i] = r;
      if (r == 0) a.answered[bilinear]++;
    }
  }
  return a;
}

// Runs both batch functions on the positions and compares each answer
// with the single function's, bit for bit.
void ExpectIdentical(gridinfo_t *g, const Answers &want) {
  const size_t n = want.lat.size();
  for (int bilinear = 0; bilinear < 2; bilinear++) {
    SCOPED_TRACE(bilinear ? "interp_gridvar_many" : "get_bylatlon_many");
    std::vector<double> got(n, 12345.0);
    std::vector<int> got_res(n, -7);
    const size_t ok = bilinear ? interp_gridvar_many(g, n, want.lat.data(), want.lon.data(),
                                                     got.data(), got_res.data())
                               : get_bylatlon_many(g, n, want.lat.data(), want.lon.data(),
                                                   got.data(), got_res.data());
    EXPECT_EQ(want.answered[bilinear], ok);
    size_t bad = 0;
    for (size_t i = 0; i < n && bad < 5; i++) {
      const double w = want.value[bilinear][i];
      const int wr = want.result[bilinear][i];
      if (std::memcmp(&w, &got[i], sizeof(double)) != 0 || wr != got_res[i]) {
        ADD_FAILURE() << "position " << i << " (" << want.lat[i] << ", " << want.lon[i]
                      << "): single " << w << "/" << wr << ", batch " << got[i] << "/"
                      << got_res[i];
        bad++;
      }
    }
  }
}

class BatchTest : public bwtest::TempDirTest {
 protected:
  void TearDown() override { unsetenv("BRINDLEWICK_GRID_BATCH_BYTES"); }

  gridinfo_t *Open(const Shape &s) {
    const std::string path = tmp.file("grid.nc");
    MakeGrid(path, s);
    const char *names[] = {"data", nullptr};
    gridinfo_t *g = allocate_gridinfo();
    EXPECT_EQ(0, init_gridinfo(path.c_str(), names, g));
    return g;
  }
  static void Close(gridinfo_t *g) {
    nc_close(g->ncid);
    std::free(g);
  }
};

// Default budget (one window over the box), a budget that forces small
// tiles with many corners in the next tile, and one of a few large tiles.
const char *const kBudgets[] = {nullptr, "16384", "200000"};

TEST_F(BatchTest, IdenticalToTheSingleFunctionsOnEveryShapeAndBudget) {
  for (const Shape &s : kShapes) {
    SCOPED_TRACE(s.name);
    gridinfo_t *g = Open(s);
    const Answers want = Singles(g, Positions(*g, 20000));
    for (const char *budget : kBudgets) {
      SCOPED_TRACE(budget ? budget : "default budget");
      if (budget)
        setenv("BRINDLEWICK_GRID_BATCH_BYTES", budget, 1);
      else
        unsetenv("BRINDLEWICK_GRID_BATCH_BYTES");
      ExpectIdentical(g, want);
    }
    Close(g);
  }
}

TEST_F(BatchTest, ClusteredPositionsAndEmptyAndUnplaceableSets) {
  gridinfo_t *g = Open(kShapes[0]);
  setenv("BRINDLEWICK_GRID_BATCH_BYTES", "16384", 1);
  // A cluster whose box fits even the smallest budget.
  std::vector<std::pair<float, float>> cluster;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> a(40.0f, 44.0f), o(-5.0f, 1.0f);
  for (int i = 0; i < 3000; i++) cluster.emplace_back(a(rng), o(rng));
  ExpectIdentical(g, Singles(g, cluster));
  // Nothing to look up, and nothing placeable: no read at all.
  ExpectIdentical(g, Singles(g, {}));
  ExpectIdentical(g, Singles(g, {{kNaNf, 1.0f}, {300.0f, 0.0f}, {0.0f, kNaNf}}));
  Close(g);
}

TEST_F(BatchTest, NullGridAndNullResults) {
  float lat[2] = {0, 1}, lon[2] = {0, 1};
  double value[2] = {5, 6};
  int result[2] = {0, 0};
  EXPECT_EQ(0u, get_bylatlon_many(nullptr, 2, lat, lon, value, result));
  EXPECT_EQ(0u, interp_gridvar_many(nullptr, 2, lat, lon, value, result));
  EXPECT_EQ(5.0, value[0]);
  EXPECT_EQ(1, result[0]);
  EXPECT_EQ(1, result[1]);

  gridinfo_t *g = Open(kShapes[0]);
  double single;
  const size_t want = get_bylatlon(g, lat[0], lon[0], &single) == 0 ? 1 : 0;
  EXPECT_EQ(want + (get_bylatlon(g, lat[1], lon[1], &single) == 0 ? 1 : 0),
            get_bylatlon_many(g, 2, lat, lon, value, nullptr));
  EXPECT_EQ(single, value[1]);
  Close(g);
}

// The call switches the variable's chunk cache off while it reads its
// blocks and sets it back afterwards; the single functions read on as before.
TEST_F(BatchTest, LeavesTheChunkCacheAsItWas) {
  gridinfo_t *g = Open(kShapes[0]);
  size_t size0, slots0, size1, slots1;
  float pre0, pre1;
  ASSERT_EQ(NC_NOERR, nc_get_var_chunk_cache(g->ncid, g->varid, &size0, &slots0, &pre0));
  const Answers want = Singles(g, Positions(*g, 2000));
  ExpectIdentical(g, want);
  ASSERT_EQ(NC_NOERR, nc_get_var_chunk_cache(g->ncid, g->varid, &size1, &slots1, &pre1));
  EXPECT_EQ(size0, size1);
  EXPECT_EQ(slots0, slots1);
  EXPECT_EQ(pre0, pre1);
  const Answers again = Singles(g, Positions(*g, 2000));
  EXPECT_EQ(want.result[1], again.result[1]);
  EXPECT_EQ(0, std::memcmp(want.value[1].data(), again.value[1].data(),
                           want.value[1].size() * sizeof(double)));
  Close(g);
}

// Every allocation a call makes, added up, stays within the budget.
size_t g_allocated = 0;
bool CountAllocation(size_t size) {
  g_allocated += size;
  return true;
}

TEST_F(BatchTest, AllocationsStayWithinTheBudget) {
  gridinfo_t *g = Open(kShapes[0]);
  const auto positions = Positions(*g, 50000);
  std::vector<float> lat, lon;
  for (auto &p : positions) {
    lat.push_back(p.first);
    lon.push_back(p.second);
  }
  std::vector<double> value(lat.size());
  std::vector<int> result(lat.size());
  // A variable in chunks larger than a quarter of the budget is read in
  // whole chunks: the call may hold one chunk beyond the budget.
  size_t chunk[2] = {0, 0};
  int storage = NC_CONTIGUOUS;
  ASSERT_EQ(NC_NOERR, nc_inq_var_chunking(g->ncid, g->varid, &storage, chunk));
  ASSERT_EQ(NC_CHUNKED, storage);
  const size_t one_chunk = chunk[0] * chunk[1] * sizeof(float);
  for (size_t budget : {size_t{16384}, size_t{100000}, size_t{1} << 20}) {
    SCOPED_TRACE(budget);
    setenv("BRINDLEWICK_GRID_BATCH_BYTES", std::to_string(budget).c_str(), 1);
    for (int bilinear = 0; bilinear < 2; bilinear++) {
      g_allocated = 0;
      bw::alloc_hook = CountAllocation;
      if (bilinear)
        interp_gridvar_many(g, lat.size(), lat.data(), lon.data(), value.data(), result.data());
      else
        get_bylatlon_many(g, lat.size(), lat.data(), lon.data(), value.data(), result.data());
      bw::alloc_hook = nullptr;
      EXPECT_GT(g_allocated, 0u);
      EXPECT_LE(g_allocated, budget + (one_chunk > budget / 8 ? one_chunk : 0));
    }
  }
  Close(g);
}

// A failed read ends the process with the single function's own line.
TEST_F(BatchTest, FailedReadsEndTheProcessAsTheSingleFunctionsDo) {
  gridinfo_t *g = Open(kShapes[0]);
  ASSERT_EQ(NC_NOERR, nc_close(g->ncid));
  float lat[3] = {kNaNf, 10.0f, 20.0f}, lon[3] = {0.0f, 10.0f, 20.0f};
  for (int bilinear = 0; bilinear < 2; bilinear++) {
    SCOPED_TRACE(bilinear);
    auto single = bwtest::RunInChild([&] {
      double v;
      if (bilinear)
        interp_gridvar(g, lat[1], lon[1], &v);
      else
        get_bylatlon(g, lat[1], lon[1], &v);
    });
    auto many = bwtest::RunInChild([&] {
      double v[3];
      int r[3];
      if (bilinear)
        interp_gridvar_many(g, 3, lat, lon, v, r);
      else
        get_bylatlon_many(g, 3, lat, lon, v, r);
    });
    ASSERT_TRUE(many.exited);
    EXPECT_EQ(1, many.status);
    EXPECT_EQ(single.err, many.err);
    EXPECT_EQ("", many.out);
    const std::string where =
        bilinear ? "src/nc_gridutils.cpp:554: " : "src/nc_gridutils.cpp:379: ";
    EXPECT_NE(std::string::npos, many.err.find(where + nc_strerror(NC_EBADID) + "\n")) << many.err;
  }
  std::free(g);
}

TEST_F(BatchTest, FailedAllocationsReportTheirLocation) {
  gridinfo_t *g = Open(kShapes[0]);
  float lat[2] = {10.0f, -40.0f}, lon[2] = {10.0f, 100.0f};
  auto child = bwtest::RunInChild([&] {
    bw::alloc_hook = [](size_t) { return false; };
    double v[2];
    int r[2];
    get_bylatlon_many(g, 2, lat, lon, v, r);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(1, child.status);
  EXPECT_NE(std::string::npos,
            child.err.find("src/nc_gridutils.cpp:600: Could not allocate grid batch memory.\n"))
      << child.err;
  Close(g);
}

}  // namespace
