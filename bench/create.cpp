// Whole-process creation through the library: cdlCreate of a template, then
// close. Progress lines go to stdout. Usage: bw_create TEMPLATE OUT.nc
#include <cstdio>
#include <string>

#include "cdl_utils.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TEMPLATE OUT.nc\n", argv[0]);
    return 2;
  }
  std::string cdl = argv[1], out = argv[2];
  ncdfFile file;
  file.cdlCreate(&out[0], &cdl[0], 0);
  file.close();
  return 0;
}
