// What the whole-process look-up programs share: the resident memory, the
// input of positions and the report line they print with BW_LOOKUP_REPORT.
#ifndef BRINDLEWICK_BENCH_PROCESS_STATS_H
#define BRINDLEWICK_BENCH_PROCESS_STATS_H

#include <sys/resource.h>

#include <cstdio>
#include <vector>

#include "chunk_reader.h"

namespace bwbench {

// The resident memory now, in KiB (0 when /proc is not readable).
inline long CurrentRssKib() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// The peak resident memory of the process so far, in KiB.
inline long PeakRssKib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Appends the float pairs of path (latitude first) to lat and lon, with room
// made for all of them first when reserve is set (as the C baseline reads
// them). Returns false when the file cannot be opened.
template <typename T>
bool ReadPoints(const char *path, std::vector<T> *lat, std::vector<T> *lon, bool reserve = false) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  if (reserve && std::fseek(f, 0, SEEK_END) == 0) {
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

// The report line on stderr: the resident memory before the look-ups and the
// peak after, the positions answered, the seconds of the calls and the chunks
// read.
inline void Report(long before, size_t answered, double seconds) {
  std::fprintf(stderr, "rss_before_kib %ld peak_kib %ld answered %zu call_s %.4f chunks %zu\n",
               before, PeakRssKib(), answered, seconds, bw::reader_totals().chunks_read);
}

}  // namespace bwbench

#endif
