// Whole-process look-ups through the sampling path, beside bw_lookup's
// classic batch calls in the side-by-side runs:
//   bw_sample nearest|bilinear GRID POINTS OUT [BLOCK]
// POINTS holds float pairs, latitude first (the same file bw_lookup reads);
// OUT receives one double per position. The positions go to bw_grid_sample
// in calls of BLOCK positions (default: all in one call). With
// BW_LOOKUP_REPORT set, the resident memory before and the peak after the
// look-ups (KiB), the seconds of the calls and the chunks read go to stderr.
// With BW_SAMPLE_AGAIN=K the same calls are made K more times on the open
// handle (the grid held: the look-ups alone), and the median seconds of those
// rounds go to stderr as "again_s".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "grid_sample.h"
#include "process_stats.h"

int main(int argc, char **argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s nearest|bilinear GRID POINTS OUT [BLOCK]\n", argv[0]);
    return 2;
  }
  const int method = std::strcmp(argv[1], "bilinear") == 0 ? BW_BILINEAR : BW_NEAREST;
  std::vector<double> lat, lon;
  if (!bwbench::ReadPoints(argv[3], &lat, &lon)) {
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
  const long before = bwbench::CurrentRssKib();
  auto calls = [&] {
    for (size_t i = 0; i < n; i += block) {
      const size_t m = n - i < block ? n - i : block;
      if (bw_grid_sample(g, method, m, &lat[i], &lon[i], &value[i], &status[i]) != 0) {
        std::fprintf(stderr, "bw_sample: %s\n", bw_grid_last_error(g));
        std::exit(1);
      }
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  calls();
  const auto t1 = std::chrono::steady_clock::now();
  const char *again = std::getenv("BW_SAMPLE_AGAIN");
  std::vector<double> rounds;
  for (long k = again != nullptr ? std::atol(again) : 0; k > 0; k--) {
    const auto a = std::chrono::steady_clock::now();
    calls();
    rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  if (!rounds.empty()) {
    std::sort(rounds.begin(), rounds.end());
    std::fprintf(stderr, "again_s %.4f\n", rounds[rounds.size() / 2]);
  }
  size_t ok = 0;
  for (unsigned char s : status) ok += s == BW_OK;
  if (std::getenv("BW_LOOKUP_REPORT") != nullptr)
    bwbench::Report(before, ok, std::chrono::duration<double>(t1 - t0).count());
  FILE *out = std::fopen(argv[4], "wb");
  if (out == nullptr || std::fwrite(value.data(), sizeof(double), n, out) != n) return 1;
  std::fclose(out);
  bw_grid_close(g);
  return 0;
}
