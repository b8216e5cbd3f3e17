// Whole-process look-ups through the library, for the side-by-side runs:
//   bw_lookup batch|single nearest|bilinear GRID POINTS OUT
//   bw_lookup budget        (prints BW_GRID_BATCH_BYTES)
// POINTS holds float pairs, latitude first; OUT receives one double per
// position. "batch" makes one get_bylatlon_many / interp_gridvar_many call,
// "single" one get_bylatlon / interp_gridvar call per position. With
// BW_LOOKUP_REPORT set, the resident memory before and the peak after the
// look-ups (KiB), the seconds of the call and the chunks it read go to stderr.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk_reader.h"
#include "nc_gridutils.h"

namespace {

long CurrentRssKib() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

long PeakRssKib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool ReadPoints(const char *path, std::vector<float> *lat, std::vector<float> *lon) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  // Room for every position at once, as the C baseline reads them.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long bytes = std::ftell(f);
    if (bytes > 0) {
      lat->reserve(static_cast<size_t>(bytes) / (2 * sizeof(float)));
      lon->reserve(static_cast<size_t>(bytes) / (2 * sizeof(float)));
    }
    std::rewind(f);
  }
  float pair[2 * 4096];
  size_t got;
  while ((got = std::fread(pair, 2 * sizeof(float), 4096, f)) > 0) {
    for (size_t i = 0; i < got; i++) {
      lat->push_back(pair[2 * i]);
      lon->push_back(pair[2 * i + 1]);
    }
  }
  std::fclose(f);
  return true;
}

}  // namespace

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
  if (!ReadPoints(argv[4], &lat, &lon)) {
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
  const long before = CurrentRssKib();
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
    std::fprintf(stderr, "rss_before_kib %ld peak_kib %ld answered %zu call_s %.4f chunks %zu\n",
                 before, PeakRssKib(), ok, std::chrono::duration<double>(t1 - t0).count(),
                 bw::reader_totals().chunks_read);
  FILE *out = std::fopen(argv[5], "wb");
  if (out == nullptr || std::fwrite(value.data(), sizeof(double), n, out) != n) return 1;
  std::fclose(out);
  nc_close(grid->ncid);
  std::free(grid);
  return 0;
}
