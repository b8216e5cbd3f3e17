/* Defines one sea-surface temperature variable with createNCDF in a new
 * netCDF-4 file. Usage: define_variable OUTPUT.nc */
#include <netcdf.h>
#include <stdio.h>

#include "createNCDF.h"
#include "nc4utils.h"

/* Creates or overwrites a netCDF-4 file holding a 180 by 360 grid definition and writes no data
   values itself. The dimensions come first because createNCDF takes their ids. */
int main(int argc, char *argv[]) {
  int ncid, dimids[2];
  double fill = -32767.0;
  /* In dimension order, latitude then longitude: 90 by 180 divides the grid into four equal
     blocks. */
  size_t chunks[2] = {90, 180};
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT.nc\n", argv[0]);
    return 2;
  }
  check_err(nc_create(argv[1], NC_NETCDF4 | NC_CLOBBER, &ncid), __LINE__, __FILE__);
  check_err(nc_def_dim(ncid, "lat", 180, &dimids[0]), __LINE__, __FILE__);
  check_err(nc_def_dim(ncid, "lon", 360, &dimids[1]), __LINE__, __FILE__);
  createNCDF(ncid, "sst", "Sea Surface Temperature", "sea_surface_temperature", "degree_C", &fill,
             -2.0, 45.0, "", "", NC_SHORT, 2, dimids, chunks);
  check_err(nc_close(ncid), __LINE__, __FILE__);
  printf("wrote %s\n", argv[1]);
  return 0;
}
