/* Writes synthetic values into every variable of every group of a product
 * file made from a template, as a processing program would write its
 * results. Values run smoothly across each variable, within its valid range
 * when it has one. Usage: write_product_data FILE.nc */
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>

#include "nc4utils.h"

static void fill_group(int gid) {
  int nvars = 0, ngrps = 0;
  check_err(nc_inq_varids(gid, &nvars, NULL), __LINE__, __FILE__);
  int *varids = malloc(sizeof(int) * (size_t)(nvars > 0 ? nvars : 1));
  if (!varids) exit(1);
  check_err(nc_inq_varids(gid, NULL, varids), __LINE__, __FILE__);
  for (int v = 0; v < nvars; v++) {
    int ndims, dimids[NC_MAX_VAR_DIMS];
    nc_type type;
    size_t n = 1, len;
    check_err(nc_inq_var(gid, varids[v], NULL, &type, &ndims, dimids, NULL), __LINE__, __FILE__);
    for (int d = 0; d < ndims; d++) {
      check_err(nc_inq_dimlen(gid, dimids[d], &len), __LINE__, __FILE__);
      n *= len;
    }
    if (n == 0 || type == NC_CHAR || type == NC_STRING) continue;
    double lo = 0, hi = 100;
    nc_get_att_double(gid, varids[v], "valid_min", &lo);
    nc_get_att_double(gid, varids[v], "valid_max", &hi);
    double *values = malloc(sizeof(double) * n);
    if (!values) exit(1);
    for (size_t i = 0; i < n; i++) values[i] = lo + (hi - lo) * (double)(i % 97) / 96.0;
    if (type != NC_FLOAT && type != NC_DOUBLE)
      for (size_t i = 0; i < n; i++) values[i] = (double)(long long)values[i];
    check_err(nc_put_var_double(gid, varids[v], values), __LINE__, __FILE__);
    free(values);
  }
  free(varids);
  check_err(nc_inq_grps(gid, &ngrps, NULL), __LINE__, __FILE__);
  int *grps = malloc(sizeof(int) * (size_t)(ngrps > 0 ? ngrps : 1));
  if (!grps) exit(1);
  check_err(nc_inq_grps(gid, NULL, grps), __LINE__, __FILE__);
  for (int g = 0; g < ngrps; g++) fill_group(grps[g]);
  free(grps);
}

int main(int argc, char *argv[]) {
  int ncid;
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.nc\n", argv[0]);
    return 2;
  }
  check_err(nc_open(argv[1], NC_WRITE, &ncid), __LINE__, __FILE__);
  fill_group(ncid);
  check_err(nc_close(ncid), __LINE__, __FILE__);
  return 0;
}
