/*
 * Prints failed netCDF calls and allocations to stderr with the caller's source position; all but
 * report_err then call bw::exit_process(1).
 */
#include "nc4utils.h"

#include <cstdio>

#include "internal.h"

void check_err(int stat, int line, const char *file) {
  if (stat == NC_NOERR) return;
  std::fprintf(stderr, "line %d of %s: %s\n", line, file, nc_strerror(stat));
  std::fflush(stderr);
  bw::exit_process(1);
}

// Returns even after an error, so the caller must still act on stat.
void report_err(int stat, int line, const char *file) {
  if (stat == NC_NOERR) return;
  std::fprintf(stderr, "line %d of %s: %s\n", line, file, nc_strerror(stat));
  std::fflush(stderr);
}

void exit_on_nc_error(int status, const char *file, int line) {
  if (status == NC_NOERR) return;
  std::fprintf(stderr, "-E- %s:%d: %s\n", file, line, nc_strerror(status));
  std::fflush(stderr);
  bw::exit_process(1);
}

// Takes no status: calling it already means the allocation failed.
void exit_on_alloc_error(const char *file, int line) {
  std::fprintf(stderr, "-E- %s:%d: Memory allocation error.\n", file, line);
  std::fflush(stderr);
  bw::exit_process(1);
}
