// A batch on regular axes is answered a run of positions at a time, several
// positions to an instruction (four with AVX, two with SSE2), while a
// position alone takes the one-position arithmetic: on every kind of
// regular axis and at the positions where the two could part (ties between
// cells, the edges of the extent, longitudes outside the first turn, values
// that are not numbers), in every lane, the batch must give the bits,
// statuses and stored integers that single calls give, at every width the
// machine has. Irregular axes go one position at a time within the runs.
#include "grid_sample_runs.h"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "factories.h"
#include "grid_sample.h"
#include "tempdir.h"

namespace {

using bwtest::GridLayout;
using bwtest::Range;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Shape {
  const char *name;
  std::vector<double> lat, lon;
  nc_type type;
  size_t chunk = 0;   // square chunks when set
  bool time = false;  // two steps, sampled between them
};

std::vector<Shape> Shapes() {
  return {
      {"global 0..360, south to north, float", Range(-89.5, 1, 180), Range(0.5, 1, 360), NC_FLOAT},
      {"global -180..180, north to south, double", Range(89.5, -1, 180), Range(-179.5, 1, 360),
       NC_DOUBLE},
      {"nodes with a repeated column", Range(-90, 2, 91), Range(-180, 2, 181), NC_FLOAT},
      {"periodic, columns east to west", Range(-88.75, 2.5, 72), Range(357.5, -2.5, 144), NC_FLOAT},
      {"regional, columns east to west", Range(30.125, 0.25, 37), Range(5.125, -0.25, 61),
       NC_DOUBLE},
      {"regional across 180", Range(19.75, -0.5, 20), Range(170.25, 0.5, 40), NC_FLOAT},
      {"64-bit integers beyond 2^53", Range(-45, 3, 31), Range(-180, 3, 120), NC_INT64},
      {"chunked, sampled in a window", Range(-89.5, 1, 180), Range(-179.5, 1, 360), NC_FLOAT, 16},
      {"between two time steps", Range(89.5, -1, 180), Range(0.5, 1, 360), NC_FLOAT, 0, true},
      {"irregular latitudes",
       {-80, -71, -55, -30, -2, 20, 45, 61, 75, 86},
       Range(-179.5, 1, 360),
       NC_FLOAT},
  };
}

// Values along one axis where the run and the one-position arithmetic
// could part: centres, ties half way between them, the outer edges and
// the doubles either side of them, and the ends of the coordinates' range.
std::vector<double> Places(const std::vector<double> &c, bool is_lon) {
  std::vector<double> p;
  const double step = c[1] - c[0];
  for (size_t k = 0; k < c.size(); k += std::max<size_t>(1, c.size() / 7)) {
    p.push_back(c[k]);
    p.push_back(c[k] + step / 2);
    p.push_back(std::nextafter(c[k] + step / 2, -kInf));
  }
  for (double e : {c.front() - step / 2, c.back() + step / 2, c.front(), c.back()}) {
    p.push_back(e);
    p.push_back(std::nextafter(e, kInf));
    p.push_back(std::nextafter(e, -kInf));
  }
  p.insert(p.end(), {kNaN, kInf, -kInf, -0.0, 90, -90});
  if (is_lon)
    p.insert(p.end(), {180, -180, 360, 540.25, -359.75, 1e300, -7.2e17 + 0.3, 3.6e9 + 10.5});
  return p;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class GridSampleRunsTest : public bwtest::TempDirTest {};

// Writes the grid of shape at path: values of both signs, some without
// data; odd integers beyond 2^53 (which no double holds) for NC_INT64.
void WriteShape(const Shape &shape, const std::string &path) {
  GridLayout l;
  l.rows = shape.lat.size();
  l.cols = shape.lon.size();
  l.row_dim = l.lat_name = "lat";
  l.col_dim = l.lon_name = "lon";
  l.lat_values = shape.lat;
  l.lon_values = shape.lon;
  l.time_dim = false;
  l.type = shape.type;
  l.varname = "z";
  l.chunk_rows = l.chunk_cols = shape.chunk;
  l.three_dims = shape.time;
  if (shape.time) l.define = bwtest::DaysAxis(0, 1);
  l.value = [](size_t r, size_t c) {
    return (r + c) % 11 == 0 ? -999.0 : std::sin(0.1 * r) * 40 + std::cos(0.07 * c) * 25;
  };
  bwtest::MakeGrid(path, l);
  if (shape.type != NC_INT64) return;
  std::vector<long long> big(l.rows * l.cols);
  for (size_t k = 0; k < big.size(); k++) big[k] = (1LL << 53) + 1 + 2 * static_cast<long long>(k);
  int ncid, varid;
  ASSERT_EQ(NC_NOERR, nc_open(path.c_str(), NC_WRITE, &ncid));
  ASSERT_EQ(NC_NOERR, nc_inq_varid(ncid, "z", &varid));
  ASSERT_EQ(NC_NOERR, nc_put_var_longlong(ncid, varid, big.data()));
  ASSERT_EQ(NC_NOERR, nc_close(ncid));
}

// The positions of a shape: every pair of Places, or for a chunked grid a
// box well inside it, so that the first call reads a window that starts
// away from the first row and column.
void ShapePositions(const Shape &shape, std::vector<double> *lat, std::vector<double> *lon) {
  if (shape.chunk != 0) {
    for (double a = -20.3; a < 10; a += 0.5)
      for (double o = 30.5; o < 80; o += 0.5) {
        lat->push_back(a);
        lon->push_back(o);
      }
    return;
  }
  for (double a : Places(shape.lat, false))
    for (double o : Places(shape.lon, true)) {
      lat->push_back(a);
      lon->push_back(o);
    }
}

// One batch of m positions on a fresh handle against each position alone
// on that handle: values, statuses and stored integers.
void ExpectBatchLikeSingles(const std::string &path, const Shape &shape, int method,
                            const double *lat, const double *lon, size_t m, size_t budget) {
  bw_grid_options opt{};
  opt.budget = budget;
  if (shape.time) opt.time = "2000-01-01T06:00:00";
  bw_grid *g = nullptr;
  ASSERT_EQ(0, bw_grid_open(path.c_str(), &opt, &g)) << bw_grid_last_error(nullptr);
  std::vector<double> v(m);
  std::vector<long long> iv(m);
  std::vector<unsigned char> st(m);
  ASSERT_EQ(0, bw_grid_sample_int64(g, method, m, lat, lon, v.data(), iv.data(), st.data()));
  size_t bad = 0, answered = 0;
  for (size_t i = 0; i < m && bad < 5; i++) {
    double v1;
    long long i1;
    unsigned char s1;
    ASSERT_EQ(0, bw_grid_sample_int64(g, method, 1, &lat[i], &lon[i], &v1, &i1, &s1));
    if (!SameBits(v1, v[i]) || s1 != st[i] || i1 != iv[i]) {
      bad++;
      ADD_FAILURE() << "at " << lat[i] << " " << lon[i] << ": batch " << v[i] << "/" << int(st[i])
                    << "/" << iv[i] << ", alone " << v1 << "/" << int(s1) << "/" << i1;
    }
    answered += st[i] == BW_OK;
    if (shape.type == NC_INT64 && method == BW_NEAREST && st[i] == BW_OK) {
      EXPECT_EQ(1, iv[i] % 2) << "the stored odd integer, not its rounded double";
    }
  }
  EXPECT_GT(answered, m / 4);
  bw_grid_close(g);
}

TEST_F(GridSampleRunsTest, BatchesGiveTheBitsOfSingleCalls) {
  for (const Shape &shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string path = tmp.file("grid.nc");
    ASSERT_NO_FATAL_FAILURE(WriteShape(shape, path));
    std::vector<double> lat, lon;
    ShapePositions(shape, &lat, &lon);
    for (int width : {0, 2, 1})
      for (int method : {BW_NEAREST, BW_BILINEAR}) {
        SCOPED_TRACE(method == BW_NEAREST ? "nearest" : "bilinear");
        SCOPED_TRACE("lanes " + std::to_string(width));
        bw::sample::runs_limit_width(width);
        // From the first position on, then from the second and the third:
        // every position in each lane, and counts that leave a tail; and
        // once with a budget that takes the grid in tiles.
        const struct { size_t from, budget; } calls[] = {{0, 0}, {1, 0}, {3, 0}, {1, 40000}};
        for (const auto &call : calls) {
          SCOPED_TRACE(call.budget == 0 ? "held whole" : "in tiles");
          ExpectBatchLikeSingles(path, shape, method, &lat[call.from], &lon[call.from],
                                 lat.size() - call.from, call.budget);
        }
      }
  }
  bw::sample::runs_limit_width(0);
}

}  // namespace
