/* Regular latitude/longitude grid files: description, look-ups, regions. */
#ifndef BRINDLEWICK_NC_GRIDUTILS_H
#define BRINDLEWICK_NC_GRIDUTILS_H

#include <netcdf.h>
#include <stddef.h>

#include "export.h"

BW_BEGIN_C_DECLS

/* One variable of an open file. Only the first ndims entries of dimids and
 * dimlens are set. FillValue is the "_FillValue" attribute read as a double,
 * or -32767.0 when it cannot be read. */
typedef struct varinfo_t {
  char name[256];
  int ndims;
  int dimids[NC_MAX_VAR_DIMS];
  size_t dimlens[NC_MAX_VAR_DIMS];
  double FillValue;
} varinfo_t;

/* A regular grid: one two-dimensional data variable, rows along latitude,
 * columns along longitude. Row k covers startLat + k*deltaLat to
 * startLat + (k+1)*deltaLat (columns alike); validLat and validLon hold the
 * lowest and the highest position that look-ups accept. */
typedef struct gridinfo_t {
  char file[256];
  int ncid;
  int varid;
  char varname[256];
  double FillValue;
  int nodeOffset;
  size_t numLat;
  double startLat;
  double deltaLat;
  double validLat[2];
  int globalLat;
  size_t numLon;
  double startLon;
  double deltaLon;
  double validLon[2];
  int globalLon;
} gridinfo_t;

/* A rectangular region read from a grid: numLat rows of numLon values, each
 * row from west to east. The edges are rounded to single precision; endLon
 * is above 180 when the region crosses the grid's seam. data belongs to the
 * caller (release it with free); grid is not owned. */
typedef struct grid_area_t {
  gridinfo_t *grid;
  size_t numLat;
  double startLat;
  double endLat;
  size_t numLon;
  double startLon;
  double endLon;
  double *data;
} grid_area_t;

/* Prints "-E- <file>:<line>: <nc_strerror(status)>" on stderr and exits the
 * process with status 1, whatever the status (also 0). */
BW_EXTERN void handle_nc_error(int status, const char *file, int line);

/* Grid description. Single-threaded: call these from one thread at a time
 * in the whole process (netCDF and HDF5 are not thread-safe). */

/* Returns a new varinfo_t from the heap (contents unset); release it with
 * free. Out of memory: prints a "-E- " line on stderr and exits with 1. */
BW_EXTERN varinfo_t *allocate_varinfo(void);

/* Returns a new varinfo_t describing variable varid of ncid (release it with
 * free). A name that does not fit the 256-byte buffer is left empty, never
 * cut short. Out of memory: a "-E- " line on stderr and exit status 1. */
BW_EXTERN varinfo_t *load_varinfo(int ncid, int varid);

/* Looks the names of the NULL-terminated list up in ncid, in order, and
 * stores the id of the first one found in *varid. Returns 0, or the netCDF
 * status of the last look-up; an empty (or null) list gives NC_ENOTVAR. */
BW_EXTERN int find_varid(int ncid, const char *names[], int *varid);

/* Returns a new gridinfo_t with empty names and ids -1 (release it with
 * free). Out of memory: a "-E- " line on stderr and exit status 1. */
BW_EXTERN gridinfo_t *allocate_gridinfo(void);

/* Sets netCDF's default chunk cache (240000000 bytes, 1001 slots, 0.75),
 * opens filename read-only, finds the first of varnames in it and fills grid
 * from the geometry attributes or the coordinate variables. Returns 0; the
 * netCDF status of a failed open, variable look-up or coordinate read; or 1
 * (with a "-E- " line on stderr for a missing or wrong coordinate, a name too
 * long for the record, or a refused chunk cache). Never closes the file. */
BW_EXTERN int init_gridinfo(const char *filename, const char *varnames[], gridinfo_t *grid);

/* Writes the 16 fields of grid, one "name\t= value" line each, on stdout. */
BW_EXTERN void print_gridinfo(gridinfo_t grid);

/* Single-position look-ups. Single-threaded: one thread at a time in the
 * whole process, whatever grid each uses. */

/* Folds a position into latitudes [-90, 90] and longitudes [-180, 180] in
 * place. Returns 0, or 1 (both left unchanged) when either is not a number
 * or the longitude is infinite. */
BW_EXTERN int fix_latlon(float *lat, float *lon);

/* Stores the fractional row and column of a position in findex. Returns 0,
 * or 1 when the position is not a number or lies outside the grid (findex
 * then holds -999.0, -999.0). */
BW_EXTERN int latlon_findex(gridinfo_t *grid, float lat, float lon, double findex[2]);

/* Stores the row and column of the cell holding a position in index; a
 * position on the far edge of the grid lands in the last row or column.
 * Returns 0, or 1 (index untouched) when it has no place in the grid. */
BW_EXTERN int latlon_index(gridinfo_t *grid, float lat, float lon, size_t index[2]);

/* Reads the value of the cell holding a position into *value. Returns 0, or
 * 1 when the value is the fill value, the position has no place in the grid
 * (*value = FillValue) or grid is null (*value untouched). A failed read
 * prints a "-E- " line on stderr and exits with status 1. */
BW_EXTERN int get_bylatlon(gridinfo_t *grid, float lat, float lon, double *value);

/* Returns 1 when the grid's last column repeats its first one 360 degrees
 * further on, else 0. */
BW_EXTERN int has_extra_column(gridinfo_t *grid);

/* Blends the four cells from the one holding a position towards the next row
 * and column into *value, weighted from the cell's outer edge. Returns 0, or
 * 1 (*value = FillValue) when the position has no place in the grid. A failed
 * read prints a "-E- " line on stderr and exits with status 1. */
BW_EXTERN int interp_gridvar(gridinfo_t *grid, float lat, float lon, double *value);

/* Regions. Single-threaded: one thread at a time in the whole process. */

/* Reads every cell that the region between lat1 and lat2 (either order) and
 * from west to east touches into area, in one block read, or two joined ones
 * when it crosses the seam. Returns 0, or 1 (area untouched) when a corner has
 * no place in the grid. A failed read or allocation prints a "-E- " line on
 * stderr and exits with status 1. */
BW_EXTERN int get_grid_area(gridinfo_t *grid, float lat1, float lat2, float east, float west,
                            grid_area_t *area);

/* Batch look-ups. Single-threaded: calls from several threads at once, on
 * one grid or on several, fail ("HDF error"); for threads use the sampling
 * path of grid_sample.h. */

/* Memory budget of one batch look-up call, in bytes: the blocks of the data
 * variable that the call holds at once, and its work list. The environment
 * variable BRINDLEWICK_GRID_BATCH_BYTES (a decimal byte count, at least
 * 16384; smaller values count as 16384) replaces this default for the
 * calls made while it is set. The call switches the variable's netCDF chunk
 * cache off while it reads (its blocks take its place) and sets it back, as
 * it was, before it returns; the cache then starts empty. */
#define BW_GRID_BATCH_BYTES ((size_t)64 * 1024 * 1024)

/* Batch forms of get_bylatlon and interp_gridvar: for every i < n, value[i]
 * and result[i] are bit for bit what get_bylatlon(grid, lat[i], lon[i], ...)
 * or interp_gridvar(...) would give. Returns the number of positions whose
 * result is 0. result may be NULL. A null grid gives result 1 everywhere,
 * values untouched, and returns 0.
 * The cells are read in blocks: one window over all the cells the positions
 * need when it fits the budget (BW_GRID_BATCH_BYTES), else chunk-aligned
 * tiles, a few at a time, with the positions taken in blocks sorted by tile.
 * A variable stored in chunks larger than a quarter of the budget is read in
 * whole chunks, one held at a time: each chunk is inflated once for the
 * positions a block of the budget holds, or once for the call when there
 * are more (positions whose cells straddle chunks beyond what the budget
 * holds are gathered in blocks), and the call holds the budget plus one
 * chunk.
 * When a block cannot be read, the call answers position by position with
 * the single function, so a failing read prints its "-E- " line on stderr
 * (locations 379, 554 to 569) and exits with status 1 just as that function
 * does. An allocation failure prints a "-E- " line (locations 600 to 602)
 * and exits with status 1. */
BW_EXTERN size_t get_bylatlon_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                                   double *value, int *result);
BW_EXTERN size_t interp_gridvar_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                                     double *value, int *result);

BW_END_C_DECLS

#endif
