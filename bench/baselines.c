/*
 * Looks up grid values by position with plain netCDF calls, and separately walks a group tree to
 * read its metadata. The look-ups need a bl_grid_t that already holds the ids, sizes and cell
 * geometry, as bl_open fills it. bl_index turns a position into a cell, corners extends that to
 * four cells, and blend weighs their values. The var1 functions fetch values from the file for
 * each position, while the mem functions index the array that bl_read_all returns. The walk shares
 * none of this and needs just an open ncid.
 */
#include "baselines.h"

#include <math.h>
#include <netcdf.h>
#include <stdlib.h>

int bl_open(const char *path, const char *varname, int big_cache, bl_grid_t *g) {
  /* The cache setting applies to files opened afterwards, so it has to come before nc_open. */
  int st = big_cache ? nc_set_chunk_cache(240000000, 1001, 0.75f) : NC_NOERR;
  if (st == NC_NOERR) st = nc_open(path, NC_NOWRITE, &g->ncid);
  if (st == NC_NOERR) st = nc_inq_varid(g->ncid, varname, &g->varid);
  int dimids[2];
  if (st == NC_NOERR) st = nc_inq_vardimid(g->ncid, g->varid, dimids);
  if (st == NC_NOERR) st = nc_inq_dimlen(g->ncid, dimids[0], &g->rows);
  if (st == NC_NOERR) st = nc_inq_dimlen(g->ncid, dimids[1], &g->cols);
  /* Cell centres from the coordinate variables lat and lon. */
  double lo, hi, le, ri;
  int latid, lonid;
  size_t first = 0, lastLat = g->rows - 1, lastLon = g->cols - 1;
  if (st == NC_NOERR) st = nc_inq_varid(g->ncid, "lat", &latid);
  if (st == NC_NOERR) st = nc_inq_varid(g->ncid, "lon", &lonid);
  if (st == NC_NOERR) st = nc_get_var1_double(g->ncid, latid, &first, &lo);
  if (st == NC_NOERR) st = nc_get_var1_double(g->ncid, latid, &lastLat, &hi);
  if (st == NC_NOERR) st = nc_get_var1_double(g->ncid, lonid, &first, &le);
  if (st == NC_NOERR) st = nc_get_var1_double(g->ncid, lonid, &lastLon, &ri);
  if (st != NC_NOERR) return st;
  /* The centres span one step fewer than there are rows, so an axis needs at least two, evenly
     spaced. Centres -89.5 to 89.5 in 180 rows give a delta of 1 and a start of -90, the outer edge
     of row 0. A north-first axis gives a negative delta, and bl_index still counts from row 0. */
  g->delta_lat = (hi - lo) / (double)(g->rows - 1);
  g->start_lat = lo - g->delta_lat / 2;
  g->delta_lon = (ri - le) / (double)(g->cols - 1);
  g->start_lon = le - g->delta_lon / 2;
  return NC_NOERR;
}

/* The negated test also sends NaN to 0, before a cast that is undefined for it. With n = 180, -0.3
   gives 0, 179.9 gives 179 and 180.0 also gives 179. */
static size_t clamp_index(double f, size_t n) {
  if (!(f > 0)) return 0;
  size_t k = (size_t)f;
  return k < n ? k : n - 1;
}

void bl_index(const bl_grid_t *g, float lat, float lon, size_t *row, size_t *col) {
  *row = clamp_index(((double)lat - g->start_lat) / g->delta_lat, g->rows);
  *col = clamp_index(((double)lon - g->start_lon) / g->delta_lon, g->cols);
}

/* Corners and weights of the bilinear blend: the cell, the next row and the
 * next column (wrapping round in longitude), weights measured from the
 * cell's outer edge. */
static void corners(const bl_grid_t *g, float lat, float lon, size_t idx[4][2], double *r,
                    double *c) {
  size_t i0, j0;
  bl_index(g, lat, lon, &i0, &j0);
  /* In the last row both corner rows coincide, so r no longer affects the result there. */
  size_t i1 = i0 + 1 < g->rows ? i0 + 1 : i0;
  size_t j1 = j0 + 1 < g->cols ? j0 + 1 : 0;
  /* This order must match the weights in blend: c moves from entry 0 to 1, r from entry 0 to 2. */
  idx[0][0] = i0, idx[0][1] = j0;
  idx[1][0] = i0, idx[1][1] = j1;
  idx[2][0] = i1, idx[2][1] = j0;
  idx[3][0] = i1, idx[3][1] = j1;
  *r = ((double)lat - g->start_lat) / g->delta_lat - (double)i0;
  *c = ((double)lon - g->start_lon) / g->delta_lon - (double)j0;
}

/* With v = 1, 2, 3, 4, r = 0.5 and c = 0.25 the terms are 0.375 + 0.25 + 1.125 + 0.5 = 2.25. The
   weights add up to 1. */
static double blend(const double v[4], double r, double c) {
  return v[0] * (1 - c) * (1 - r) + v[1] * c * (1 - r) + v[2] * (1 - c) * r + v[3] * c * r;
}

size_t bl_var1_nearest(const bl_grid_t *g, size_t n, const float *lat, const float *lon,
                       double *out) {
  size_t failed = 0;
  for (size_t i = 0; i < n; i++) {
    size_t idx[2];
    bl_index(g, lat[i], lon[i], &idx[0], &idx[1]);
    if (nc_get_var1_double(g->ncid, g->varid, idx, &out[i]) != NC_NOERR) failed++;
  }
  return failed;
}

size_t bl_var1_bilinear(const bl_grid_t *g, size_t n, const float *lat, const float *lon,
                        double *out) {
  size_t failed = 0;
  for (size_t i = 0; i < n; i++) {
    size_t idx[4][2];
    double r, c, v[4];
    corners(g, lat[i], lon[i], idx, &r, &c);
    /* Failures are counted per corner, so one position can add up to four. */
    for (int k = 0; k < 4; k++)
      if (nc_get_var1_double(g->ncid, g->varid, idx[k], &v[k]) != NC_NOERR) failed++;
    out[i] = blend(v, r, c);
  }
  return failed;
}

/* The array is row-major, rows * cols floats, and the caller frees it. NULL stands for a failed
   allocation or a failed read. */
float *bl_read_all(const bl_grid_t *g) {
  float *data = malloc(sizeof(float) * g->rows * g->cols);
  if (data == NULL) return NULL;
  if (nc_get_var_float(g->ncid, g->varid, data) != NC_NOERR) {
    free(data);
    return NULL;
  }
  return data;
}

void bl_mem_nearest(const bl_grid_t *g, const float *data, size_t n, const float *lat,
                    const float *lon, double *out) {
  for (size_t i = 0; i < n; i++) {
    size_t r, c;
    bl_index(g, lat[i], lon[i], &r, &c);
    /* With 360 columns, row 2 and column 3 give element 723. */
    out[i] = data[r * g->cols + c];
  }
}

void bl_mem_bilinear(const bl_grid_t *g, const float *data, size_t n, const float *lat,
                     const float *lon, double *out) {
  for (size_t i = 0; i < n; i++) {
    size_t idx[4][2];
    double r, c, v[4];
    corners(g, lat[i], lon[i], idx, &r, &c);
    for (int k = 0; k < 4; k++) v[k] = data[idx[k][0] * g->cols + idx[k][1]];
    out[i] = blend(v, r, c);
  }
}

static int walk_atts(int ncid, int varid) {
  int natts = 0, st = nc_inq_varnatts(ncid, varid, &natts);
  for (int i = 0; st == NC_NOERR && i < natts; i++) {
    char name[NC_MAX_NAME + 1];
    nc_type type;
    size_t len, size;
    st = nc_inq_attname(ncid, varid, i, name);
    if (st == NC_NOERR) st = nc_inq_att(ncid, varid, name, &type, &len);
    if (st == NC_NOERR) st = nc_inq_type(ncid, type, NULL, &size);
    if (st != NC_NOERR) break;
    /* The final extra byte keeps the request above zero for an empty attribute. Five characters
       ask for 7 bytes, three doubles for 25. */
    void *data = malloc((type == NC_CHAR ? len + 1 : len) * size + 1);
    if (data == NULL) return NC_ENOMEM;
    st = nc_get_att(ncid, varid, name, data);
    free(data);
  }
  return st;
}

int bl_walk(int ncid) {
  char name[NC_MAX_NAME + 1];
  int ndims, nvars, natts, st = nc_inq_grpname(ncid, name);
  if (st == NC_NOERR) st = nc_inq(ncid, &ndims, &nvars, &natts, NULL);
  int count = 0;
  /* The last argument, 1, includes dimensions inherited from parent groups. Passing NULL for the
     ids fetches just the count, which sizes the array for the second call. */
  if (st == NC_NOERR) st = nc_inq_dimids(ncid, &count, NULL, 1);
  if (st != NC_NOERR) return st;
  if (count > 0) {
    int *ids = malloc(sizeof(int) * (size_t)count);
    if (ids == NULL) return NC_ENOMEM;
    st = nc_inq_dimids(ncid, NULL, ids, 1);
    for (int i = 0; st == NC_NOERR && i < count; i++) {
      size_t len;
      st = nc_inq_dim(ncid, ids[i], name, &len);
    }
    free(ids);
  }
  if (st == NC_NOERR) st = walk_atts(ncid, NC_GLOBAL);
  count = 0;
  if (st == NC_NOERR) st = nc_inq_varids(ncid, &count, NULL);
  if (st != NC_NOERR) return st;
  if (count > 0) {
    int *ids = malloc(sizeof(int) * (size_t)count);
    if (ids == NULL) return NC_ENOMEM;
    st = nc_inq_varids(ncid, NULL, ids);
    for (int v = 0; st == NC_NOERR && v < count; v++) {
      nc_type type;
      int vdims, vatts, dimids[NC_MAX_VAR_DIMS];
      st = nc_inq_var(ncid, ids[v], name, &type, &vdims, dimids, &vatts);
      for (int j = 0; st == NC_NOERR && j < vdims; j++) {
        size_t len;
        st = nc_inq_dim(ncid, dimids[j], name, &len);
      }
      if (st == NC_NOERR) st = walk_atts(ncid, ids[v]);
    }
    free(ids);
  }
  count = 0;
  if (st == NC_NOERR) st = nc_inq_grps(ncid, &count, NULL);
  /* A group without subgroups ends the recursion here. */
  if (st != NC_NOERR || count < 1) return st;
  int *grps = malloc(sizeof(int) * (size_t)count);
  if (grps == NULL) return NC_ENOMEM;
  st = nc_inq_grps(ncid, NULL, grps);
  for (int i = 0; st == NC_NOERR && i < count; i++) st = bl_walk(grps[i]);
  free(grps);
  return st;
}
