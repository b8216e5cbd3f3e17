/* Whole-process baselines.
 *   bw_baseline mem nearest|bilinear GRID POINTS OUT   whole variable in memory, indexed
 *   bw_baseline var1 nearest|bilinear GRID POINTS OUT  one netCDF read per corner
 *   bw_baseline walk FILE                              bare walk of a group tree
 * POINTS holds float pairs, latitude first; OUT receives one double per point. */
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "baselines.h"

/* Finds the size by seeking to the end, then reads the file in one go. A pair takes 8 bytes, so a
   file of 20 bytes gives n = 2 and its last 4 bytes are read but not counted. On success the
   caller frees the buffer. */
static float *read_points(const char *path, size_t *n) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long bytes = ftell(f);
  fseek(f, 0, SEEK_SET);
  float *p = malloc((size_t)bytes);
  *n = (size_t)bytes / (2 * sizeof(float));
  if (p != NULL && fread(p, 1, (size_t)bytes, f) != (size_t)bytes) {
    free(p);
    p = NULL;
  }
  fclose(f);
  return p;
}

/* Returns 0 on success, 1 on a failure and 2 when arguments are missing, which main answers with
   the usage text. */
static int lookups(int argc, char **argv) {
  if (argc < 6) return 2;
  int mem = strcmp(argv[1], "mem") == 0, bilinear = strcmp(argv[2], "bilinear") == 0;
  size_t n;
  float *pts = read_points(argv[4], &n);
  bl_grid_t g;
  /* Only var1 asks for the large chunk cache; mem reads the variable once, in full. */
  if (pts == NULL || bl_open(argv[3], "z", !mem, &g) != NC_NOERR) {
    fprintf(stderr, "bw_baseline: cannot read %s or %s\n", argv[3], argv[4]);
    return 1;
  }
  float *lat = malloc(sizeof(float) * n), *lon = malloc(sizeof(float) * n);
  double *out = malloc(sizeof(double) * n);
  if (lat == NULL || lon == NULL || out == NULL) return 1;
  /* Splits the pairs into the separate arrays that the bl_ calls take: 10, 20, 30, 40 becomes lat
     10, 30 and lon 20, 40. */
  for (size_t i = 0; i < n; i++) lat[i] = pts[2 * i], lon[i] = pts[2 * i + 1];
  free(pts);
  if (mem) {
    float *data = bl_read_all(&g);
    if (data == NULL) return 1;
    if (bilinear)
      bl_mem_bilinear(&g, data, n, lat, lon, out);
    else
      bl_mem_nearest(&g, data, n, lat, lon, out);
    free(data);
  } else {
    size_t failed =
        bilinear ? bl_var1_bilinear(&g, n, lat, lon, out) : bl_var1_nearest(&g, n, lat, lon, out);
    /* One failed read is enough to stop before OUT is opened, so a file already there keeps its
       contents. */
    if (failed) return 1;
  }
  FILE *f = fopen(argv[5], "wb");
  if (f == NULL || fwrite(out, sizeof(double), n, f) != n) return 1;
  fclose(f);
  nc_close(g.ncid);
  free(lat);
  free(lon);
  free(out);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "walk") == 0) {
    int ncid;
    if (nc_open(argv[2], NC_NOWRITE, &ncid) != NC_NOERR) return 1;
    int st = bl_walk(ncid);
    nc_close(ncid);
    return st == NC_NOERR ? 0 : 1;
  }
  if (argc >= 2 && (strcmp(argv[1], "mem") == 0 || strcmp(argv[1], "var1") == 0)) {
    int st = lookups(argc, argv);
    if (st != 2) return st;
  }
  fprintf(stderr,
          "usage: %s mem|var1 nearest|bilinear GRID POINTS OUT\n"
          "       %s walk FILE\n",
          argv[0], argv[0]);
  return 2;
}
