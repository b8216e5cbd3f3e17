/* Makes a global grid file of 1-degree cells: a smooth sea-surface
 * temperature field (warm at the equator, cold at the poles, with a wave
 * along the longitudes) and two "land" blocks holding the fill value.
 * The geometry is in the global attributes lower_lat, upper_lat, left_lon
 * and right_lon (cell centres), with latitude and longitude coordinate
 * variables as well. Usage: make_grid FILE.nc */
#include <math.h>
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>

#include "createNCDF.h"
#include "nc4utils.h"
#include "nc_init_compress.h"

#define ROWS 180
#define COLS 360

int main(int argc, char *argv[]) {
  int ncid, dims[2], latid, lonid, sstid;
  double fill = -999.0, lower = -89.5, upper = 89.5, left = -179.5, right = 179.5;
  size_t chunks[2] = {0, 0};
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.nc\n", argv[0]);
    return 2;
  }
  check_err(nc_create(argv[1], NC_NETCDF4 | NC_CLOBBER, &ncid), __LINE__, __FILE__);
  check_err(nc_def_dim(ncid, "lat", ROWS, &dims[0]), __LINE__, __FILE__);
  check_err(nc_def_dim(ncid, "lon", COLS, &dims[1]), __LINE__, __FILE__);
  createNCDF(ncid, "lat", "latitude", "latitude", "degrees_north", &fill, 0, 0, "", "", NC_FLOAT, 1,
             &dims[0], NULL);
  createNCDF(ncid, "lon", "longitude", "longitude", "degrees_east", &fill, 0, 0, "", "", NC_FLOAT,
             1, &dims[1], NULL);
  createNCDF(ncid, "sst", "Sea Surface Temperature", "sea_surface_temperature", "degree_C", &fill,
             -2.0, 40.0, "", "", NC_FLOAT, 2, dims, NULL);
  check_err(nc_inq_varid(ncid, "lat", &latid), __LINE__, __FILE__);
  check_err(nc_inq_varid(ncid, "lon", &lonid), __LINE__, __FILE__);
  check_err(nc_inq_varid(ncid, "sst", &sstid), __LINE__, __FILE__);
  nc_init_compress(ncid, sstid, dims, 2, chunks, 5);
  check_err(nc_put_att_double(ncid, NC_GLOBAL, "lower_lat", NC_DOUBLE, 1, &lower), __LINE__,
            __FILE__);
  check_err(nc_put_att_double(ncid, NC_GLOBAL, "upper_lat", NC_DOUBLE, 1, &upper), __LINE__,
            __FILE__);
  check_err(nc_put_att_double(ncid, NC_GLOBAL, "left_lon", NC_DOUBLE, 1, &left), __LINE__,
            __FILE__);
  check_err(nc_put_att_double(ncid, NC_GLOBAL, "right_lon", NC_DOUBLE, 1, &right), __LINE__,
            __FILE__);
  check_err(nc_enddef(ncid), __LINE__, __FILE__);

  float lat[ROWS], lon[COLS];
  for (int r = 0; r < ROWS; r++) lat[r] = (float)(lower + r);
  for (int c = 0; c < COLS; c++) lon[c] = (float)(left + c);
  float *sst = malloc(sizeof(float) * ROWS * COLS);
  if (!sst) return 1;
  const double pi = 3.14159265358979323846;
  for (int r = 0; r < ROWS; r++) {
    for (int c = 0; c < COLS; c++) {
      double v = 28.0 * cos(lat[r] * pi / 180.0) - 1.0 +
                 2.0 * sin(lon[c] * pi / 30.0) * cos(lat[r] * pi / 90.0);
      int land = (lat[r] > 20 && lat[r] < 50 && lon[c] > -110 && lon[c] < -80) ||
                 (lat[r] > -30 && lat[r] < 10 && lon[c] > 15 && lon[c] < 40);
      sst[r * COLS + c] = land ? (float)fill : (float)(v < -2.0 ? -2.0 : v);
    }
  }
  check_err(nc_put_var_float(ncid, latid, lat), __LINE__, __FILE__);
  check_err(nc_put_var_float(ncid, lonid, lon), __LINE__, __FILE__);
  check_err(nc_put_var_float(ncid, sstid, sst), __LINE__, __FILE__);
  check_err(nc_close(ncid), __LINE__, __FILE__);
  free(sst);
  return 0;
}
