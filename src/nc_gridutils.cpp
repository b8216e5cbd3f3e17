#include "nc_gridutils.h"

#include <cstdio>

#include "internal.h"

void handle_nc_error(int status, const char *file, int line) {
  std::fprintf(stderr, "-E- %s:%d: %s\n", file, line, nc_strerror(status));
  bw::exit_process(1);
}
