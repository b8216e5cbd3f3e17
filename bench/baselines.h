/* Bare netCDF-C baselines that the library's calls are measured against:
 * the same work written directly on the netCDF API, with no checks beyond
 * the status of each call. */
#ifndef BRINDLEWICK_BENCH_BASELINES_H
#define BRINDLEWICK_BENCH_BASELINES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Geometry of a grid whose cell centres come from the coordinate
 * variables lat and lon. */
typedef struct {
  int ncid, varid;
  size_t rows, cols;
  double start_lat, delta_lat, start_lon, delta_lon;
} bl_grid_t;

/* Opens the grid read-only and fills g; with big_cache it first sets the
 * same default chunk cache as the library's grid loader, otherwise the
 * netCDF library's own default stays. Returns 0 or a netCDF status. */
int bl_open(const char *path, const char *varname, int big_cache, bl_grid_t *g);

/* Row and column of the cell holding a position (clamped into the grid). */
void bl_index(const bl_grid_t *g, float lat, float lon, size_t *row, size_t *col);

/* One nc_get_var1_double per position (nearest) or four (bilinear) into
 * out. Returns the number of failed reads. */
size_t bl_var1_nearest(const bl_grid_t *g, size_t n, const float *lat, const float *lon,
                       double *out);
size_t bl_var1_bilinear(const bl_grid_t *g, size_t n, const float *lat, const float *lon,
                        double *out);

/* The whole variable read into memory as float, then indexed: nearest or
 * bilinear (same corners and weights as the library's scheme). */
float *bl_read_all(const bl_grid_t *g);
void bl_mem_nearest(const bl_grid_t *g, const float *data, size_t n, const float *lat,
                    const float *lon, double *out);
void bl_mem_bilinear(const bl_grid_t *g, const float *data, size_t n, const float *lat,
                     const float *lon, double *out);

/* The inquiry and read calls that loading a group tree makes (group name,
 * counts, visible dimensions, attributes with values, variables with their
 * dimensions and attributes, subgroups, depth first), printing nothing.
 * Returns 0 or the first failed status. */
int bl_walk(int ncid);

#ifdef __cplusplus
}
#endif

#endif
