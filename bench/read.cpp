// In-process whole-variable reads: nc_get_vara_float against the chunk
// reader with 1, 2, 4 and 8 threads, medians of REPS reads each; or, with
// --once, one read by the reader (default options) or by netCDF and nothing
// else, for bw_timeit's time and peak memory of the whole process.
//   bw_read GRID VAR [REPS]
//   bw_read --once reader|netcdf GRID VAR
#include <netcdf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk_reader.h"

namespace {

template <typename F>
double median_secs(int reps, F read) {
  std::vector<double> t;
  for (int r = 0; r < reps; r++) {
    const auto t0 = std::chrono::steady_clock::now();
    read();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t.size() % 2 ? t[t.size() / 2] : 0.5 * (t[t.size() / 2 - 1] + t[t.size() / 2]);
}

}  // namespace

// One read of the whole variable; the sum of its values on stdout, so that
// the read cannot be left out and two programs' answers can be compared.
int read_once(const char *how, const char *path, const char *var) {
  int ncid, varid, dims[2];
  size_t count[2];
  if (nc_open(path, NC_NOWRITE, &ncid) != NC_NOERR || nc_inq_varid(ncid, var, &varid) ||
      nc_inq_vardimid(ncid, varid, dims) || nc_inq_dimlen(ncid, dims[0], &count[0]) ||
      nc_inq_dimlen(ncid, dims[1], &count[1]))
    return 1;
  const size_t start[2] = {0, 0};
  std::vector<float> got(count[0] * count[1]);
  const int st = std::strcmp(how, "netcdf") == 0
                     ? nc_get_vara_float(ncid, varid, start, count, got.data())
                     : bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data());
  double sum = 0;
  for (float v : got) sum += v == v ? v : 0;
  std::printf("%.17g\n", sum);
  nc_close(ncid);
  return st == NC_NOERR ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--once") == 0) return read_once(argv[2], argv[3], argv[4]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s GRID VAR [REPS]\n", argv[0]);
    return 2;
  }
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  int ncid, varid, dims[2];
  size_t count[2];
  if (nc_open(argv[1], NC_NOWRITE, &ncid) != NC_NOERR || nc_inq_varid(ncid, argv[2], &varid) ||
      nc_inq_vardimid(ncid, varid, dims) || nc_inq_dimlen(ncid, dims[0], &count[0]) ||
      nc_inq_dimlen(ncid, dims[1], &count[1])) {
    std::fprintf(stderr, "bw_read: cannot read %s in %s\n", argv[2], argv[1]);
    return 1;
  }
  const size_t start[2] = {0, 0};
  std::vector<float> want(count[0] * count[1]), got(want.size());
  int bad = 0;
  const double netcdf =
      median_secs(reps, [&] { bad |= nc_get_vara_float(ncid, varid, start, count, want.data()); });
  std::printf("whole-variable read, %zu x %zu floats: nc_get_vara_float %.4f s\n", count[0],
              count[1], netcdf);
  std::printf("threads  read_hyperslab (s)  speed-up vs 1 thread  vs nc_get_vara_float\n");
  double one = 0;
  for (int threads : {1, 2, 4, 8}) {
    bw::ReadOptions opt;
    opt.threads = threads;
    const double s = median_secs(reps, [&] {
      bad |= bw::read_hyperslab(ncid, varid, start, count, NC_FLOAT, got.data(), opt, nullptr);
    });
    if (threads == 1) one = s;
    bad |= std::memcmp(want.data(), got.data(), want.size() * sizeof(float)) != 0;
    std::printf("%-7d  %-18.4f  %-20.2f  %.3f\n", threads, s, one / s, s / netcdf);
  }
  nc_close(ncid);
  if (bad) std::fprintf(stderr, "bw_read: a read failed or the values differ\n");
  return bad ? 1 : 0;
}
