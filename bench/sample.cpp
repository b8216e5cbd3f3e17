// Whole-process look-ups through the sampling path, beside bw_lookup's
// classic batch calls in the side-by-side runs:
//   bw_sample nearest|bilinear GRID POINTS OUT [BLOCK]
// POINTS holds float pairs, latitude first (the same file bw_lookup reads);
// OUT receives one double per position. The positions go to bw_grid_sample
// in calls of BLOCK positions (default: all in one call). With
// BW_LOOKUP_REPORT set, the resident memory before and the peak after the
// look-ups (KiB), the seconds of the calls and the chunks read go to stderr.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chunk_reader.h"
#include "grid_sample.h"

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

bool ReadPoints(const char *path, std::vector<double> *lat, std::vector<double> *lon) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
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
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s nearest|bilinear GRID POINTS OUT [BLOCK]\n", argv[0]);
    return 2;
  }
  const int method = std::strcmp(argv[1], "bilinear") == 0 ? BW_BILINEAR : BW_NEAREST;
  std::vector<double> lat, lon;
  if (!ReadPoints(argv[3], &lat, &lon)) {
    std::perror(argv[3]);
    return 1;
  }
  const size_t n = lat.size();
  const size_t block = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : n;
  std::vector<double> value(n);
  std::vector<unsigned char> status(n);
  const char *names[] = {"z", nullptr};
  bw_grid_options opt{};
  opt.varnames = names;
  bw_grid *g = nullptr;
  if (bw_grid_open(argv[2], &opt, &g) != 0) {
    std::fprintf(stderr, "bw_sample: %s\n", bw_grid_last_error(nullptr));
    return 1;
  }
  const long before = CurrentRssKib();
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; i += block) {
    const size_t m = n - i < block ? n - i : block;
    if (bw_grid_sample(g, method, m, &lat[i], &lon[i], &value[i], &status[i]) != 0) {
      std::fprintf(stderr, "bw_sample: %s\n", bw_grid_last_error(g));
      return 1;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  size_t ok = 0;
  for (unsigned char s : status) ok += s == BW_OK;
  if (std::getenv("BW_LOOKUP_REPORT") != nullptr)
    std::fprintf(stderr, "rss_before_kib %ld peak_kib %ld answered %zu call_s %.4f chunks %zu\n",
                 before, PeakRssKib(), ok, std::chrono::duration<double>(t1 - t0).count(),
                 bw::reader_totals().chunks_read);
  FILE *out = std::fopen(argv[4], "wb");
  if (out == nullptr || std::fwrite(value.data(), sizeof(double), n, out) != n) return 1;
  std::fclose(out);
  bw_grid_close(g);
  return 0;
}
