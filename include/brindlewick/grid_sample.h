/* Grid sampling that agrees with the field's tools (GMT grdtrack, xarray,
 * CDO): cell-centred geometry, periodic longitudes, true bilinear
 * interpolation, CF decoding (fill, missing and valid values, packing),
 * leading dimensions and time axes.
 *
 * This path sits beside the classic functions of nc_gridutils.h and shares
 * only the library's block reading with their batch forms (how cells are
 * read, never what an answer is). Unlike them it never ends the process and
 * never prints:
 * every failure is a returned code (0 is success) and a message kept in the
 * handle (bw_grid_last_error) that names the file and the variable.
 *
 * Threads: a handle holds no global state. One handle is used by one thread
 * at a time; different handles may be used on different threads at once
 * (the library serialises its own calls into netCDF/HDF5 internally). A
 * call may share its work with the library's worker threads (reading and
 * decoding blocks, answering positions; BRINDLEWICK_THREADS sets how many);
 * the answers do not depend on how many there are. The
 * time-unit database of libudunits2 is loaded once per process, on the first
 * handle that needs it, and shared read-only. HDF5's automatic error
 * printing is switched off on each thread that calls this path (netCDF
 * itself does so only on the thread that first used it).
 *
 * Geometry
 * - The data variable has at least two dimensions; its last two are latitude
 *   (rows) and longitude (columns), or longitude and latitude (tried when the
 *   first order does not fit). Any dimensions before them are "leading"
 *   dimensions (time, depth, ...), each fixed at one index.
 * - A variable whose last two dimensions have no such axes but a pair of
 *   2-D latitude/longitude variables (a curvilinear grid, a satellite
 *   swath) is sampled through its positions: see "Curvilinear grids and
 *   satellite swaths" below.
 * - Each axis comes from the coordinate variable of its dimension (the
 *   variable of the dimension's name, or a one-dimensional variable on that
 *   dimension with CF units degrees_north / degrees_east or standard_name
 *   latitude / longitude), else, when the dimension has no variable of its
 *   own name, from the classic names (y, lat, latitude, Latitude and x,
 *   lon, longitude, Longitude) when their length fits, else
 *   from the classic global attributes lower_lat/upper_lat, left_lon/
 *   right_lon with node_offset: node_offset 0 (or absent): the attributes
 *   are the outermost cell centres; node_offset 1: they are the outer edges
 *   of the outermost cells. Either storage order is fine.
 * - Regular and irregular axes: coordinates each within 1% of a step of the
 *   regular position (step = (last - first) / (n - 1)) make a regular axis,
 *   answered by exact arithmetic on first and step. Any other strictly
 *   monotonic coordinates (Gaussian latitudes, stretched or refined axes)
 *   make an irregular axis, answered from the centres themselves (a
 *   look-up table over them: constant time per position, at most
 *   logarithmic in the axis' length). Coordinates that are neither (a
 *   repeated or out-of-order value) are BW_EGEOMETRY, "is neither equally
 *   spaced nor monotonic"; so are fewer than two values, a constant axis,
 *   a value that is not finite, longitudes spanning more than 360 degrees
 *   and latitudes beyond the poles (by more than the outermost spacing).
 * - Every stored value is a cell centred on its coordinates. A regional axis
 *   whose coordinate carries an actual_range equal to its outermost
 *   coordinates is node-registered (GMT's gridline registration, as GMT
 *   itself tells the two apart): its extent ends at the outermost nodes.
 * - Longitudes: a jump of more than 180 degrees between neighbours is
 *   unwrapped (170.5 .. 179.5, -179.5 .. -170.5 reads as 170.5 .. 189.5).
 *   The axis is periodic when its columns span 360 degrees (n * step), or
 *   when the last column repeats the first one 360 degrees on (n - 1 steps
 *   of 360 degrees, GMT's node-registered -Rg/-Rd): that column is then
 *   never read. A periodic grid answers every longitude, in any convention.
 *   An irregular longitude axis is periodic when its last centre repeats
 *   the first one 360 degrees on (within 1% of the smallest spacing), or
 *   when its cells close the circle: its CF bounds span 360 degrees, or,
 *   without bounds, the gap across the seam (first + 360 - last) lies
 *   between the two outermost spacings (within 1%).
 * - Extent: any other regional axis covers its outermost centres plus half
 *   a step on each side (edges included), as pixel registration does; on
 *   an irregular axis half the outermost spacing on each side, or, when its
 *   coordinate names a CF bounds variable (n x 2 values, each pair holding
 *   its centre; else BW_EGEOMETRY naming it), the outer bounds of the
 *   outermost cells. Regular axes do not read bounds.
 *   Latitudes never reach beyond -90 and 90: a position with |lat| > 90 is
 *   outside (no folding over the pole). A longitude is taken modulo 360, so
 *   a regional grid that crosses the 180-degree meridian answers positions
 *   on both sides of it in any convention.
 *
 * Nearest (BW_NEAREST): the cell whose centre is nearest along each axis.
 * A position exactly half way between two centres takes the cell to the
 * north (latitude) and to the east (longitude), whatever the storage order.
 * Across the seam of a periodic grid "east" wraps. Between the outermost
 * centre and the edge, the edge cell answers. On an irregular axis the
 * nearest centre is the nearer of the two that bracket the position
 * (half way: the larger, north or east, as the position's offset from the
 * lower centre is at least half their distance in double precision), and
 * never depends on the cells' bounds.
 *
 * Bilinear (BW_BILINEAR): the standard cell-centred bilinear interpolation
 * between the four surrounding centres (GMT grdtrack -nl, xarray interp,
 * CDO remapbil), evaluated in ascending latitude and longitude so that both
 * storage orders give the same bits; across the seam of a periodic grid the
 * last and the first column are neighbours. On an irregular axis the
 * weights are linear between the bracketing centres (as xarray interp and
 * CDO remapbil weigh them). Between the outermost centres
 * and the edge of an axis that does not wrap (latitude always; longitude of
 * a regional grid) the edge value is held in that direction and the other
 * direction is still interpolated. When a corner has no data, it is left out
 * and the others are renormalised if their weights add up to at least 0.5
 * (GMT's default threshold); otherwise the position has no data. A corner of
 * weight 0 never matters.
 *
 * Decoding (raw = 0, the default, as netCDF4-python and xarray):
 * _FillValue, every value of missing_value, values below valid_min, above
 * valid_max or outside valid_range (all compared with the stored values)
 * and NaN are no data; other values are scale_factor * stored + add_offset,
 * in double precision, when either attribute is present. The netCDF default
 * fill value of a type is not used when _FillValue is absent.
 * raw = 1: stored values as doubles; _FillValue, missing_value and NaN still
 * mark no data, valid ranges and packing are ignored.
 * A value without data is NaN in every output.
 *
 * Time (the time option): the time axis is the leading dimension whose
 * coordinate variable has units "<unit> since <date>" (seconds, minutes,
 * hours, days; weeks count as 7 days). WHEN is an ISO 8601 date-time
 * ("2020-01-15", "2020-01-15T12:00", "2020-01-15 12:00:00.5Z", a zone as
 * Z, UTC or +hh:mm; none means UTC) or a plain number in the axis' units. The handle samples at the
 * two steps that bracket WHEN, with the method asked for, and interpolates
 * linearly in time; WHEN on a step uses that step alone. No data at either
 * bracketing step (of weight > 0) gives no data; WHEN before the first or
 * after the last step makes every position outside. Calendars: "standard"
 * and "gregorian" (mixed Julian/Gregorian, switching on 1582-10-15 as CF
 * says) are converted by libudunits2, whose calendar is that mixed one, so
 * dates before the switch are Julian dates there; "proleptic_gregorian",
 * "julian", "noleap"/"365_day", "all_leap"/"366_day" and "360_day" are
 * converted exactly by the library's own day counts. Any other calendar is
 * BW_ECALENDAR. The time axis must be strictly increasing.
 *
 * Regions: the cells whose centres lie inside [west, east] x [south, north]
 * (edges included, within a millionth of a step, the smallest spacing of an
 * irregular axis), see bw_grid_region. */
#ifndef BRINDLEWICK_GRID_SAMPLE_H
#define BRINDLEWICK_GRID_SAMPLE_H

#include <stddef.h>

#include "export.h"

BW_BEGIN_C_DECLS

/* Methods of bw_grid_sample. */
#define BW_NEAREST 0
#define BW_BILINEAR 1

/* Status of one position. BW_OUTSIDE: not a number, |lat| > 90, beyond a
 * regional grid's edge, or a time outside the time axis. */
#define BW_OK 0      /* a value */
#define BW_NODATA 1  /* inside the grid, but no data there (value NaN) */
#define BW_OUTSIDE 2 /* no place in the grid (value NaN) */

/* Return codes (0 is success). */
#define BW_EARG 1       /* a null pointer, an unknown method or a bad option */
#define BW_EOPEN 2      /* the file cannot be opened */
#define BW_ENOVAR 3     /* no candidate variable, or not a numeric grid variable */
#define BW_EGEOMETRY 4  /* no latitude/longitude axes, or they are not monotonic */
#define BW_EINDEX 5     /* an index fixing names no leading dimension or is out of range */
#define BW_ETIME 6      /* no time axis, a time that cannot be read, or time fixed twice */
#define BW_ECALENDAR 7  /* a calendar or time unit the library cannot convert */
#define BW_ENETCDF 8    /* a netCDF read failed */
#define BW_ENOMEM 9     /* out of memory */
#define BW_EREGION 10   /* a region bound is not a number, or no cell centre lies inside */
#define BW_EINTERNAL 11 /* an unexpected failure inside the library */
#define BW_EATTR 12     /* a decoding attribute of the wrong type or number of values */

/* Bytes of decoded blocks a handle keeps between calls when the options give
 * no budget. */
#define BW_GRID_SAMPLE_BYTES ((size_t)64 * 1024 * 1024)

typedef struct bw_grid bw_grid;

typedef struct bw_grid_options {
  /* Candidate data variables, NULL-terminated, first found wins. NULL (or an
   * empty list): the first variable in file order whose last two dimensions
   * are a latitude and a longitude axis. */
  const char *const *varnames;
  /* "DIM=I" fixings of leading dimensions (I counts from 0), NULL-terminated;
   * leading dimensions not named are fixed at 0. NULL: none. */
  const char *const *index;
  /* NULL, or a time to interpolate to (see Time above). */
  const char *time;
  /* 0: CF decoding; 1: stored values (see Decoding above). */
  int raw;
  /* Bytes of memory for data; 0: BW_GRID_SAMPLE_BYTES. A quarter of it, at
   * most 32 MiB, is set aside for the chunks being read at one time; the
   * rest holds a call's blocks and work lists, shared equally by the time
   * steps sampled (one, or the two that bracket the time asked for).
   * Between calls the handle keeps at most that rest in blocks. A variable
   * stored in chunks larger than a quarter of a time step's share is read
   * one whole chunk per time step at a time: such a call holds the rest
   * plus one chunk per time step while it runs, and keeps the chunks only
   * when they fit the share. A variable stored longitude first needs room
   * for one more block while a block is read (it is turned over). */
  size_t budget;
} bw_grid_options;

/* Opens path read-only, finds the data variable, its axes, decoding and
 * leading dimensions, and stores a new handle in *out (NULL on failure).
 * opt may be NULL (all defaults). Reads no data values yet. Returns 0 or a
 * BW_E* code; on failure no handle is left open and bw_strerror plus the
 * message kept for a null handle (bw_grid_last_error(NULL), per thread)
 * say why. Without varnames, when no variable qualifies (BW_ENOVAR), the
 * message says for each variable of two or more dimensions why it was
 * passed over, as the message for that variable asked for by name would.
 * With CF decoding (raw 0), a decoding attribute that cannot be used is
 * BW_EATTR, with a message naming it: _FillValue, scale_factor,
 * add_offset, valid_min or valid_max that is text or not exactly one
 * number, missing_value that is text, valid_range that is not exactly two
 * numbers. raw 1 opens such a file and passes over what it cannot read. */
BW_EXTERN int bw_grid_open(const char *path, const bw_grid_options *opt, bw_grid **out);

/* Sets the handle's budget, as bw_grid_options.budget sets it at opening
 * (bytes 0: BW_GRID_SAMPLE_BYTES), for every later call; blocks held beyond
 * what the new budget keeps between calls are released now, the rest stay
 * for later calls. Changes no answer: every budget gives the same values.
 * Returns 0, or BW_EARG for a null handle (nothing changed). Lets a caller
 * that learns the grid's size from bw_grid_get_info pick a budget, such as
 * one that holds the whole decoded grid, without opening the file again. */
BW_EXTERN int bw_grid_set_budget(bw_grid *g, size_t bytes);

/* Closes the file and releases the handle and its blocks. NULL is fine. */
BW_EXTERN void bw_grid_close(bw_grid *g);

/* Answers n positions (lat[i], lon[i] in degrees) with method BW_NEAREST or
 * BW_BILINEAR: value[i] is the value (NaN without data) and, when status is
 * not NULL, status[i] is BW_OK, BW_NODATA or BW_OUTSIDE. Positions are
 * answered from blocks: one window over the cells they need when it fits the
 * budget; for a variable stored in chunks larger than the budget's share
 * (see bw_grid_options.budget), whole chunks, each read once for the
 * positions the budget's lists hold (or once for the call when reading
 * every chunk under the positions costs less); else chunk-aligned tiles.
 * Blocks stay in the handle (within the budget) for later calls. Every
 * position's answer depends on that position alone: a batch gives bit for
 * bit what single calls give. Returns 0, or BW_EARG, BW_ENETCDF or
 * BW_ENOMEM (outputs then unspecified). */
BW_EXTERN int bw_grid_sample(bw_grid *g, int method, size_t n, const double *lat, const double *lon,
                             double *value, unsigned char *status);

/* bw_grid_sample_int64 (the same values, status and integers, bit for bit;
 * ivalue may be NULL here) for a handle whose blocks hold its whole decoded
 * grid, every layer of it: after a call that read it with a budget that
 * keeps it between calls. Answered on the calling thread alone, from those
 * blocks, changing nothing in the handle (not even its message): several
 * threads may make this call on one handle at once, while no other call on
 * the handle runs. Returns 0, or BW_EARG, with nothing answered, for a null
 * handle or array, an unknown method, a grid of 2-D positions, or blocks
 * that do not hold the whole grid (bw_grid_sample then reads it); BW_ENOMEM
 * when the call's own bookkeeping finds no memory (outputs then
 * unspecified). */
BW_EXTERN int bw_grid_sample_held(const bw_grid *g, int method, size_t n, const double *lat,
                                  const double *lon, double *value, long long *ivalue,
                                  unsigned char *status);

/* 1 when nearest answers of g carry the stored integers exactly: the data
 * variable is NC_INT64 or NC_UINT64 and its values are not unpacked (raw,
 * or neither scale_factor nor add_offset). 0 otherwise, and for NULL. */
BW_EXTERN int bw_grid_exact_integers(const bw_grid *g);

/* bw_grid_sample (the same value and status, bit for bit) that also fills
 * ivalue[i] (ivalue must not be NULL): when bw_grid_exact_integers(g) is 1,
 * method is BW_NEAREST, no time interpolation applies and status is BW_OK,
 * the stored integer of the cell that answers position i (for NC_UINT64,
 * its bits: cast it to unsigned long long), which value[i], a double, may
 * round beyond 2^53; otherwise 0. Returns what bw_grid_sample returns. */
BW_EXTERN int bw_grid_sample_int64(bw_grid *g, int method, size_t n, const double *lat,
                                   const double *lon, double *value, long long *ivalue,
                                   unsigned char *status);

/* A block of decoded values. Rows run from north to south whatever the
 * storage order; columns run eastward from west, continuing across the
 * seam (lon may rise past 180 or 360). lat[k], lon[k] are the cell centres
 * (on an irregular axis the coordinates themselves); south, north, west,
 * east the outer edges of the block (latitudes clipped to -90 and 90,
 * west < east): on an irregular axis the outer edges of its outermost
 * cells as bw_grid_get_spacing gives them. data holds nlat * nlon values, row after row,
 * NaN without data. */
typedef struct bw_region {
  size_t nlat;
  size_t nlon;
  double *lat;
  double *lon;
  double south;
  double north;
  double west;
  double east;
  double *data;
} bw_region;

/* Reads the cells whose centres lie inside [west, east] x [south, north]
 * into *out (release with bw_region_free). south and north may come in
 * either order. west and east are in any longitude convention; the region
 * runs eastward from west to east, so west > east (after taking both modulo
 * 360) crosses the 180-degree meridian or the grid's seam; east - west of
 * 360 or more takes every column once. Rows are returned north-up.
 * With a time option the two bracketing steps are interpolated as in
 * bw_grid_sample (nearest in space: the cells themselves). Returns 0, or
 * BW_EARG, BW_EREGION (a bound not a number, no centre inside, or the time
 * outside the axis), BW_ENETCDF, BW_ENOMEM; *out is then all zero. */
BW_EXTERN int bw_grid_region(bw_grid *g, double west, double east, double south, double north,
                             bw_region *out);

/* Releases what bw_grid_region put into r and zeroes it. NULL is fine. */
BW_EXTERN void bw_region_free(bw_region *r);

/* A fixed English text for a return code (0: "success"). Never NULL. */
BW_EXTERN const char *bw_strerror(int code);

/* The message of the handle's last failure ("" when none), naming the file
 * and the variable; for g NULL, the message of this thread's last failed
 * bw_grid_open. Valid until the next call on the handle (or open). */
BW_EXTERN const char *bw_grid_last_error(const bw_grid *g);

/* One axis of the grid as the handle sees it. */
typedef struct bw_grid_axis {
  const char *dim;   /* dimension name */
  const char *coord; /* coordinate variable, or "" when from global attributes */
  size_t n;          /* stored length */
  double first;      /* centre of stored index 0 (longitudes unwrapped) */
  double step;       /* signed step from one stored index to the next; on an
                        irregular axis the mean step (last - first) / (n - 1),
                        see bw_grid_get_spacing */
  int periodic;      /* longitude: 1 when the axis wraps */
  int repeated;      /* longitude: 1 when the last column repeats the first */
  int nodes;         /* 1: node-registered (the extent ends at the outermost nodes) */
  double lo_edge;    /* lowest edge of the extent (latitudes clipped to -90) */
  double hi_edge;    /* highest edge of the extent (latitudes clipped to 90) */
} bw_grid_axis;

/* Axes of bw_grid_get_spacing. */
#define BW_AXIS_LAT 0
#define BW_AXIS_LON 1

/* How one axis is spaced, and each stored cell. Pointers stay valid until
 * the handle is closed. */
typedef struct bw_grid_spacing {
  int regular;          /* 1: equally spaced (exact arithmetic); 0: irregular */
  double min_step;      /* smallest distance between neighbouring centres used
                           (degrees, positive; the gap across a periodic seam
                           included); a regular axis: its step */
  double max_step;      /* largest distance, likewise */
  const char *bounds;   /* the CF bounds variable the edges come from, "" when none */
  size_t n;             /* stored length, as bw_grid_axis.n */
  const double *centre; /* n centres by stored index (longitudes unwrapped) */
  const double *lower;  /* n lower edges of each stored cell: the bounds when
                           given, else half way to the neighbouring centres
                           (across the seam of a periodic axis), the outermost
                           ones at the extent; latitudes clipped to -90, 90 */
  const double *upper;  /* n upper edges, likewise */
} bw_grid_spacing;

/* Fills *out with the spacing of the latitude (BW_AXIS_LAT) or longitude
 * (BW_AXIS_LON) axis of g. Returns 0, or BW_EARG (*out then all zero) for
 * a null argument or another axis. */
BW_EXTERN int bw_grid_get_spacing(const bw_grid *g, int axis, bw_grid_spacing *out);

/* The handle's view of the grid, for display. Pointers stay valid until the
 * handle is closed. */
typedef struct bw_grid_info {
  const char *path;
  const char *varname;
  int nc_type; /* the data variable's netCDF type */
  bw_grid_axis lat;
  bw_grid_axis lon;
  int node_offset; /* the global attribute, -1 when absent */
  int lon_first;   /* stored as (..., longitude, latitude) */
  int raw;
  int has_fill; /* _FillValue present */
  double fill;
  size_t n_missing; /* values of missing_value */
  const double *missing;
  int has_valid_min, has_valid_max;
  double valid_min, valid_max; /* from valid_min/valid_max or valid_range */
  int packed;                  /* scale_factor or add_offset present */
  double scale_factor, add_offset;
  size_t n_lead; /* leading dimensions, in order */
  const char *const *lead_dim;
  const size_t *lead_len;
  const size_t
      *lead_index; /* the index each is fixed at (the time axis: the first bracketing step) */
  int time_dim;    /* index into lead_* of the time axis, -1 when none */
  const char *time_units;
  const char *calendar;
  double time_first, time_last; /* in the axis' units */
  const char *time_first_iso;   /* "YYYY-MM-DDTHH:MM:SSZ" (fraction when not whole) */
  const char *time_last_iso;
  const char *time_value_iso; /* the time asked for, "" when none or not convertible */
  int time_requested;         /* a time option was given */
  double time_value;          /* it, in the axis' units */
  double time_weight;         /* weight of the later bracketing step, -1 when outside the axis */
} bw_grid_info;

/* Fills *out with the handle's view. Returns 0, or BW_EARG for a null
 * argument. */
BW_EXTERN int bw_grid_get_info(const bw_grid *g, bw_grid_info *out);

/* One attribute of the data variable. nc_type is its netCDF type; len the
 * number of values (of characters for NC_CHAR). text holds an NC_CHAR
 * attribute (len characters and a terminating zero), strings the len texts
 * of an NC_STRING one, values a numeric one as doubles (64-bit integers
 * beyond 2^53 rounded); the others are NULL, and all three are NULL for a
 * user-defined type. */
typedef struct bw_grid_attribute {
  const char *name;
  int nc_type;
  size_t len;
  const char *text;
  const char *const *strings;
  const double *values;
} bw_grid_attribute;

/* The data variable's attributes in file order: *n of them at *atts (NULL
 * when there are none), read on the first call and valid until the handle
 * is closed. Returns 0, or BW_EARG (a null argument), BW_ENETCDF or
 * BW_ENOMEM with the handle's message. */
BW_EXTERN int bw_grid_get_attributes(bw_grid *g, size_t *n, const bw_grid_attribute **atts);

/* ---- Curvilinear grids and satellite swaths (2-D positions).
 *
 * A data variable whose last two dimensions have no 1-D latitude/longitude
 * axes is opened as a grid of 2-D positions when a pair of latitude and
 * longitude variables over those two dimensions (lines, pixels) is found:
 * the paths the swath options give; else the variables the data variable's
 * CF "coordinates" attribute names; else 2-D variables with CF latitude/
 * longitude units or standard_name, in the data variable's group, the
 * groups above it, then every group of the file (a level-2 granule keeps
 * them in navigation_data/). The data variable may lie in any group: a
 * varnames entry is a path from the root ("geophysical_data/chlor_a") or a
 * name, looked up in the root group, then in every group in file order.
 * Without varnames, the first variable in file order (root group first,
 * then the groups depth first) that has such a pair, is not itself a
 * position or time variable and is not a CF flag variable (flag_values or
 * flag_masks) is taken. Fill values, valid ranges and NaN in the positions
 * mark pixels without a position. A pixel time is a variable named time
 * (in scan_line_attributes/, the positions' group or the data's group)
 * over the lines or over both dimensions, with units "<unit> since <date>".
 *
 * Such a handle answers bw_grid_sample and bw_grid_sample_int64 with the
 * same outcomes, CF decoding, leading dimensions and time interpolation of
 * a time axis as a regular grid:
 * - BW_NEAREST: the pixel whose centre is nearest on the sphere (great-
 *   circle distance on a sphere of 6371008.8 m; a tie goes to the lower
 *   line, then the lower pixel), within the radius of influence: the
 *   option's radius, or 1.5 times the largest distance from that pixel to
 *   its direct neighbours along the line and the column. Beyond it:
 *   BW_OUTSIDE. The 180-degree meridian and the poles need no special case.
 * - BW_BILINEAR: inside the quadrilateral of four neighbouring centres, the
 *   inverse bilinear mapping of the position in the plane tangent to the
 *   sphere there; corners without data are left out and the others
 *   renormalised when their weights add up to at least 0.5 (else
 *   BW_NODATA). A position within the radius but inside no quadrilateral
 *   (beyond the outermost centres, beside a pixel without position) takes
 *   the nearest pixel's value, as the regular path holds the edge value.
 * - With a time option on a time axis (a leading dimension), each of the
 *   two bracketing steps is sampled as above and the answers are blended
 *   as on a regular grid.
 * The index over the positions is built once, when the handle opens, on the
 * library's worker threads: about 27 bytes a pixel (72.7 MB for a granule
 * of 2030 x 1354 pixels), plus 8 bytes a line or pixel for the pixel times;
 * it lies outside bw_grid_options.budget, which bounds the data blocks as
 * for a regular grid. A call holds at most 16 MB of work lists (61 bytes a
 * position, 2^18 positions at a time) and one bit per pixel besides.
 * Handles open at once on the same file (the same device, inode, size and
 * modification time) with the same position and pixel time variables share
 * one index (several variables of a granule index its positions once); it
 * is freed with the last of them. Handles may be opened and closed on
 * different threads at once.
 * bw_grid_region refuses such a handle (BW_EGEOMETRY): its pixels are no
 * block; bw_grid_region_points gives them, bw_grid_region_window the block
 * of lines and pixels that holds them. */

/* Options for 2-D positions. Zero-initialised: every default. This struct
 * does not grow: later options come with a new call. */
typedef struct bw_grid_swath_options {
  /* Paths of the 2-D latitude and longitude variables ("navigation_data/
   * latitude"; a name without "/" is looked up in the data variable's group
   * and the groups above it); NULL or "": found as described above. Naming
   * either opens the variable as a grid of 2-D positions without trying
   * 1-D axes. */
  const char *lat;
  const char *lon;
  /* The pixel time variable (per line or per pixel); NULL or "": found. */
  const char *time;
  /* Radius of influence in metres; 0: each pixel's own (see above). */
  double radius;
  /* Match-up window in seconds: with bw_grid_sample_report and the
   * positions' times, only pixels whose time lies within max_gap of a
   * position's time answer it (as if the others had no position); a
   * position whose time is NaN is BW_OUTSIDE. 0: no window. Needs a pixel
   * time. */
  double max_gap;
} bw_grid_swath_options;

/* bw_grid_open with options for 2-D positions (sw may be NULL: defaults;
 * bw_grid_open is this call with sw NULL). A regular grid ignores radius
 * and max_gap. Returns what bw_grid_open returns, and: BW_EARG for a
 * radius or max_gap that is negative or not finite; BW_EGEOMETRY for a
 * position variable that is named but absent, is not numeric, or whose
 * shape does not match the data variable's last two dimensions ("latitude
 * /lat has shape 4 x 3, which does not match the data's 3 x 4", also when
 * such a variable is found rather than named and no 1-D axes fit), or
 * positions that are all missing; BW_ETIME for a max_gap without a pixel
 * time, or a pixel time of the wrong shape or units. */
BW_EXTERN int bw_grid_open2(const char *path, const bw_grid_options *opt,
                            const bw_grid_swath_options *sw, bw_grid **out);

/* Kinds of grid (bw_grid_swath_info.kind). */
#define BW_GRID_REGULAR 0 /* 1-D axes, as bw_grid_info describes them */
#define BW_GRID_SWATH 1   /* 2-D positions: a curvilinear grid or a satellite swath */

/* What a handle of 2-D positions holds. For a regular grid only kind is
 * set (the rest zero, texts ""). Texts stay valid until the handle is
 * closed. This struct does not grow: later figures come with a new call. */
typedef struct bw_grid_swath_info {
  int kind;
  const char *lat; /* paths of the position variables ("/navigation_data/latitude") */
  const char *lon;
  const char *time;           /* path of the pixel time, "" without */
  int time_per_pixel;         /* 1: a time per pixel; 0: per line (or none) */
  size_t lines, pixels;       /* the data variable's last two dimensions */
  size_t valid;               /* pixels with a position */
  double min_spacing;         /* smallest and largest distance in metres between */
  double max_spacing;         /* neighbouring centres along a line or a column */
  size_t index_bytes;         /* memory the index keeps */
  const char *time_units;     /* of the pixel time, "" without */
  double time_first;          /* earliest and latest pixel time in its units */
  double time_last;           /* (NaN without a pixel time) */
  const char *time_first_iso; /* they as "YYYY-MM-DDTHH:MM:SSZ", "" when not convertible */
  const char *time_last_iso;
  double radius; /* the options' radius (0: each pixel's own) and window */
  double max_gap;
} bw_grid_swath_info;

/* Fills *out. Returns 0, or BW_EARG for a null argument. */
BW_EXTERN int bw_grid_get_swath_info(const bw_grid *g, bw_grid_swath_info *out);

/* bw_grid_sample (the same value and status, bit for bit, without a
 * window) on a handle of 2-D positions, that also reports per position the
 * great-circle distance in metres to the pixel that answered (for
 * bilinear, the nearest corner) and that pixel's time in the pixel time's
 * units (NaN when outside or without a pixel time); distance and
 * pixel_time may be NULL. time gives each position's time in the pixel
 * time's units (bw_grid_swath_info.time_units); it is needed with a
 * max_gap and ignored without one. Returns 0, or BW_EARG (as
 * bw_grid_sample, or a regular grid: it has no pixels to report),
 * BW_ETIME (a max_gap and time NULL), BW_ENETCDF, BW_ENOMEM. */
BW_EXTERN int bw_grid_sample_report(bw_grid *g, int method, size_t n, const double *lat,
                                    const double *lon, const double *time, double *value,
                                    unsigned char *status, double *distance, double *pixel_time);

/* The time when (an ISO 8601 date-time as bw_grid_options.time takes it,
 * or a plain number, taken as it is) in the pixel time's units and calendar
 * of a handle of 2-D positions, as bw_grid_sample_report takes the
 * positions' times. Returns 0, or BW_EARG (a null argument, or a regular
 * grid), BW_ETIME (no pixel time, or text that is not a date-time or a date
 * the calendar lacks), BW_ECALENDAR, with the handle's message. */
BW_EXTERN int bw_grid_swath_time(bw_grid *g, const char *when, double *out);

/* For positions' times given as numbers in units of their own: with units
 * "UNIT since DATE" (a CF time unit, read in the pixel time's calendar), a
 * number v is origin + v * scale in the pixel time's units. Returns 0, or
 * BW_EARG (a null argument, or a regular grid), BW_ETIME (no pixel time,
 * units that are not "UNIT since DATE"), BW_ECALENDAR (a unit of no fixed
 * length, such as months), with the handle's message. */
BW_EXTERN int bw_grid_swath_time_units(bw_grid *g, const char *units, double *origin,
                                       double *scale);

/* Scattered cells with their positions: n of them, lat[k], lon[k] in
 * degrees (longitudes as the file gives them), data[k] decoded (NaN
 * without data). */
typedef struct bw_points {
  size_t n;
  double *lat;
  double *lon;
  double *data;
} bw_points;

/* The cells whose positions lie inside [west, east] x [south, north] into
 * *out (release with bw_points_free), bounds as bw_grid_region takes them.
 * On a handle of 2-D positions: the pixels with a position inside the box
 * (edges included), line after line. On a regular grid: the cells of
 * bw_grid_region, row after row from the north, each row eastward. The
 * time option blends the two bracketing steps as bw_grid_region does.
 * Returns 0, or BW_EARG, BW_EREGION (a bound not a number, no cell
 * inside, or the time outside the axis), BW_ENETCDF, BW_ENOMEM; *out is
 * then all zero. */
BW_EXTERN int bw_grid_region_points(bw_grid *g, double west, double east, double south,
                                    double north, bw_points *out);

/* Releases what bw_grid_region_points put into p and zeroes it. NULL is
 * fine. */
BW_EXTERN void bw_points_free(bw_points *p);

/* The pixels of a handle of 2-D positions inside a box as a block of the
 * swath: lines line0 .. line0 + lines - 1 and pixels pixel0 .. pixel0 +
 * pixels - 1, the smallest block that holds every pixel with a position
 * inside the box. data has lines * pixels values, line after line, decoded
 * as the handle decodes (stored values with bw_grid_options.raw), NaN for
 * a pixel without data and for every pixel of the block outside the box
 * (inside[k] 0; 1 inside). */
typedef struct bw_swath_window {
  size_t line0, lines, pixel0, pixels;
  double *data;
  unsigned char *inside;
} bw_swath_window;

/* Fills *out (release with bw_swath_window_free) with the pixels inside
 * [west, east] x [south, north], bounds and time option as
 * bw_grid_region_points takes them. Returns 0, or BW_EARG (a null
 * argument, or a regular grid: bw_grid_region cuts it), BW_EREGION (a
 * bound not a number, no pixel inside, or the time outside the axis),
 * BW_ENETCDF, BW_ENOMEM; *out is then all zero. */
BW_EXTERN int bw_grid_region_window(bw_grid *g, double west, double east, double south,
                                    double north, bw_swath_window *out);

/* Releases what bw_grid_region_window put into w and zeroes it. NULL is
 * fine. */
BW_EXTERN void bw_swath_window_free(bw_swath_window *w);

BW_END_C_DECLS

#endif
