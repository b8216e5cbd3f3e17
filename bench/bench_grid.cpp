// In-process benchmarks of the grid calls against bare netCDF-C on the same
// open file, the same chunk cache and the same positions. The input folder
// (made by bw_bench_make) is taken from BW_BENCH_DATA, default "data".
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "baselines.h"
#include "nc_gridutils.h"

namespace {

// Upper limit for the benchmarks that work through positions one by one; the batch benchmarks use
// the whole point file.
constexpr size_t kSinglePositions = 100000;

// One set of inputs shared by the benchmarks. value and result are output buffers that successive
// runs overwrite, so nothing should rely on their contents from an earlier benchmark.
struct Inputs {
  gridinfo_t *grid = nullptr;
  // Get fills this by position, so its initialiser must follow the field order of bl_grid_t: ids,
  // sizes, then start and delta for latitude and for longitude.
  bl_grid_t bare{};
  std::vector<float> lat, lon;
  std::vector<double> value;
  std::vector<int> result;
};

// The static initialiser runs on the first call only, and later calls return the same object. It
// is never deleted, so the grid stays open until the process ends. A grid that cannot be loaded
// ends the process with status 1.
Inputs &Get() {
  static Inputs *in = [] {
    auto *p = new Inputs;
    const char *env = std::getenv("BW_BENCH_DATA");
    const std::string dir = env != nullptr ? env : "data";
    const char *names[] = {"z", nullptr};
    p->grid = allocate_gridinfo();
    if (init_gridinfo((dir + "/grid.nc").c_str(), names, p->grid) != 0) {
      std::fprintf(stderr, "bw_bench_grid: no grid in %s (set BW_BENCH_DATA)\n", dir.c_str());
      std::exit(1);
    }
    // The bare loops read through the same id, hence the same chunk cache.
    p->bare = {p->grid->ncid,     p->grid->varid,    p->grid->numLat,   p->grid->numLon,
               p->grid->startLat, p->grid->deltaLat, p->grid->startLon, p->grid->deltaLon};
    FILE *f = std::fopen((dir + "/points_latlon.f32").c_str(), "rb");
    float pair[2];
    // Reads whole pairs, latitude first, so an incomplete pair at the end is dropped. Without the
    // file both vectors stay empty and the position count is 0.
    while (f != nullptr && std::fread(pair, sizeof pair, 1, f) == 1) {
      p->lat.push_back(pair[0]);
      p->lon.push_back(pair[1]);
    }
    if (f != nullptr) std::fclose(f);
    // The look-ups write through raw pointers, so both buffers need their full length beforehand.
    p->value.resize(p->lat.size());
    p->result.resize(p->lat.size());
    return p;
  }();
  return *in;
}

// A file of 1000000 positions gives 100000, one of 500 gives 500.
size_t Singles(const Inputs &in) { return std::min(kSinglePositions, in.lat.size()); }

// The batch calls leave the variable's chunk cache empty; with repetitions
// interleaved at random, whichever benchmark ran after one would pay for
// decompressing the grid again. Reading one value of every chunk first puts
// both sides of each comparison on a full cache.
Inputs &Warm() {
  Inputs &in = Get();
  size_t chunk[2] = {in.grid->numLat, in.grid->numLon};
  // Starting from contiguous means that a failed inquiry takes the early return below, as does a
  // variable that has no chunks to load.
  int storage = NC_CONTIGUOUS;
  nc_inq_var_chunking(in.grid->ncid, in.grid->varid, &storage, chunk);
  if (storage != NC_CHUNKED) return in;
  double v;
  // Steps from chunk corner to chunk corner: 2160 x 4320 cells in chunks of 540 x 540 take 4 * 8 =
  // 32 reads.
  for (size_t r = 0; r < in.grid->numLat; r += chunk[0])
    for (size_t c = 0; c < in.grid->numLon; c += chunk[1]) {
      const size_t idx[2] = {r, c};
      nc_get_var1_double(in.grid->ncid, in.grid->varid, idx, &v);
    }
  return in;
}

void BM_get_bylatlon(benchmark::State &state) {
  // Warming happens before the timed loop, so its reads are not part of the result.
  Inputs &in = Warm();
  const size_t n = Singles(in);
  for (auto _ : state)
    for (size_t i = 0; i < n; i++)
      benchmark::DoNotOptimize(get_bylatlon(in.grid, in.lat[i], in.lon[i], &in.value[i]));
  // Counts positions, not passes: 10 iterations over 100000 positions report 1000000 items, which
  // makes the rates comparable between benchmarks.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_bare_var1(benchmark::State &state) {
  Inputs &in = Warm();
  const size_t n = Singles(in);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        bl_var1_nearest(&in.bare, n, in.lat.data(), in.lon.data(), in.value.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_interp_gridvar(benchmark::State &state) {
  Inputs &in = Warm();
  const size_t n = Singles(in);
  for (auto _ : state)
    for (size_t i = 0; i < n; i++)
      benchmark::DoNotOptimize(interp_gridvar(in.grid, in.lat[i], in.lon[i], &in.value[i]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Bare counterpart of BM_interp_gridvar. Items are still positions, although each one costs four
// reads.
void BM_bare_var1_x4(benchmark::State &state) {
  Inputs &in = Warm();
  const size_t n = Singles(in);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        bl_var1_bilinear(&in.bare, n, in.lat.data(), in.lon.data(), in.value.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A 30 x 20 degree box, away from the seam and across it.
constexpr float kBoxSouth = 10.0f, kBoxNorth = 40.0f;
constexpr float kBoxWest = -40.0f, kBoxEast = -20.0f;
// West is greater than east here because the box crosses 180 degrees. From 170 to -170 it is 20
// degrees wide, the same as -40 to -20.
constexpr float kSeamWest = 170.0f, kSeamEast = -170.0f;

// East comes before west, in the argument order of get_grid_area.
void Area(benchmark::State &state, float east, float west) {
  Inputs &in = Warm();
  for (auto _ : state) {
    grid_area_t area{};
    if (get_grid_area(in.grid, kBoxSouth, kBoxNorth, east, west, &area) != 0) {
      state.SkipWithError("box outside the grid");
      break;
    }
    benchmark::DoNotOptimize(area.data);
    // The block belongs to the caller and each iteration gets a new one. Freeing it inside the
    // loop keeps memory from growing, and puts the release into the measured time.
    std::free(area.data);
  }
}

void BM_get_grid_area(benchmark::State &state) { Area(state, kBoxEast, kBoxWest); }
void BM_get_grid_area_seam(benchmark::State &state) { Area(state, kSeamEast, kSeamWest); }

void BM_bare_vara_float(benchmark::State &state) {
  Inputs &in = Warm();
  grid_area_t area{};
  // One untimed library call supplies the position and size of the block, so that the bare read
  // covers the same cells. Its data is released unused.
  if (get_grid_area(in.grid, kBoxSouth, kBoxNorth, kBoxEast, kBoxWest, &area) != 0) {
    state.SkipWithError("box outside the grid");
    return;
  }
  std::free(area.data);
  size_t sw[2];
  // Half a cell is added to move from the starting edge of the block to the middle of its first
  // cell, where rounding to float cannot tip the index into a neighbour.
  latlon_index(in.grid, static_cast<float>(area.startLat + in.grid->deltaLat / 2),
               static_cast<float>(area.startLon + in.grid->deltaLon / 2), sw);
  const size_t start[2] = {sw[0], sw[1]}, count[2] = {area.numLat, area.numLon};
  // Allocated once and reused, so the timed loop holds the read without an allocation for the
  // block.
  std::vector<float> block(area.numLat * area.numLon);
  for (auto _ : state) {
    if (nc_get_vara_float(in.grid->ncid, in.grid->varid, start, count, block.data()) != NC_NOERR)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.data());
  }
}

void BM_batch_nearest(benchmark::State &state) {
  // Uses Get rather than Warm, so no chunks are loaded beforehand, and n is the full number of
  // positions.
  Inputs &in = Get();
  const size_t n = in.lat.size();
  for (auto _ : state)
    benchmark::DoNotOptimize(get_bylatlon_many(in.grid, n, in.lat.data(), in.lon.data(),
                                               in.value.data(), in.result.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Same set-up as BM_batch_nearest, with interpolation in place of the nearest cell.
void BM_batch_bilinear(benchmark::State &state) {
  Inputs &in = Get();
  const size_t n = in.lat.size();
  for (auto _ : state)
    benchmark::DoNotOptimize(interp_gridvar_many(in.grid, n, in.lat.data(), in.lon.data(),
                                                 in.value.data(), in.result.data()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

BENCHMARK(BM_get_bylatlon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_var1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_interp_gridvar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_var1_x4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_grid_area)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_get_grid_area_seam)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_vara_float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_batch_nearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_batch_bilinear)->Unit(benchmark::kMillisecond);

// Blocks come from the heap, never from fresh mappings: otherwise whichever
// benchmark runs first pays the page faults of glibc's adaptive threshold.
int main(int argc, char **argv) {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  // Keeps up to 512 MiB of freed memory at the top of the heap instead of returning it to the
  // system, so later iterations can reuse those pages. It is set before the benchmarks make their
  // allocations.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  // A mistyped option stops the program here instead of starting a run without it.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
