// Whole-process look-ups through the library, for the side-by-side runs:
//   bw_lookup batch|single nearest|bilinear GRID POINTS OUT
//   bw_lookup budget        (prints BW_GRID_BATCH_BYTES)
// POINTS holds float pairs, latitude first; OUT receives one double per
// position. "batch" makes one get_bylatlon_many / interp_gridvar_many call,
// "single" one get_bylatlon / interp_gridvar call per position. With
// BW_LOOKUP_REPORT set, the resident memory before and the peak after the
// look-ups (KiB), the seconds of the call and the chunks it read go to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nc_gridutils.h"
#include "process_stats.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "budget") == 0) {
    std::printf("%zu\n", BW_GRID_BATCH_BYTES);  // the library's default, for bench/run.sh
    return 0;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s batch|single nearest|bilinear GRID POINTS OUT\n", argv[0]);
    return 2;
  }
  const bool batch = std::strcmp(argv[1], "batch") == 0;
  const bool bilinear = std::strcmp(argv[2], "bilinear") == 0;
  std::vector<float> lat, lon;
  if (!bwbench::ReadPoints(argv[4], &lat, &lon, true)) {
    std::perror(argv[4]);
    return 1;
  }
  const size_t n = lat.size();
  std::vector<double> value(n);
  std::vector<int> result(n);
  const char *names[] = {"z", nullptr};
  gridinfo_t *grid = allocate_gridinfo();
  if (init_gridinfo(argv[3], names, grid) != 0) {
    std::fprintf(stderr, "bw_lookup: cannot open the grid %s\n", argv[3]);
    return 1;
  }
  const long before = bwbench::CurrentRssKib();
  const auto t0 = std::chrono::steady_clock::now();
  size_t ok = 0;
  if (batch) {
    ok = bilinear
             ? interp_gridvar_many(grid, n, lat.data(), lon.data(), value.data(), result.data())
             : get_bylatlon_many(grid, n, lat.data(), lon.data(), value.data(), result.data());
  } else {
    for (size_t i = 0; i < n; i++) {
      result[i] = bilinear ? interp_gridvar(grid, lat[i], lon[i], &value[i])
                           : get_bylatlon(grid, lat[i], lon[i], &value[i]);
      if (result[i] == 0) ok++;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (std::getenv("BW_LOOKUP_REPORT") != nullptr)
    bwbench::Report(before, ok, std::chrono::duration<double>(t1 - t0).count());
  FILE *out = std::fopen(argv[5], "wb");
  if (out == nullptr || std::fwrite(value.data(), sizeof(double), n, out) != n) return 1;
  std::fclose(out);
  nc_close(grid->ncid);
  std::free(grid);
  return 0;
}
