// Whole-process listing through the library: load_grp_nc and print_grp_nc of
// the whole file on stdout, then free_grp_nc. Usage: bw_list FILE
#include <netcdf.h>

#include <cstdio>

#include "nc4utils.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int ncid;
  if (nc_open(argv[1], NC_NOWRITE, &ncid) != NC_NOERR) {
    std::fprintf(stderr, "bw_list: cannot open %s\n", argv[1]);
    return 1;
  }
  grp_nc_t root{};
  root.ncid = ncid;
  load_grp_nc(&root);
  print_grp_nc(root);
  free_grp_nc(&root);
  return nc_close(ncid) == NC_NOERR ? 0 : 1;
}
