/* A series of files as one grid, sampled at each record's own time (and
 * vertical coordinate): match-ups of timed records against a year of daily
 * files, ancillary look-ups between the model steps that bracket each
 * record, profiles against a (time, depth, lat, lon) field.
 *
 * The series is built on the sampling path of grid_sample.h and follows all
 * of its rules (geometry, decoding, nearest and bilinear sampling, status,
 * threads, return codes and bw_strerror); this header says only what the
 * series adds. Nothing here ends the process or prints: every failure is a
 * returned code (0 is success) and a message kept in the handle
 * (bw_series_last_error) that names the file concerned.
 *
 * The series
 * - An ordered list of one or more files. They must share the data variable
 *   (found in the first file as bw_grid_open finds it, then looked up by
 *   that name in the others: BW_ENOVAR naming the file that lacks it), its
 *   latitude and longitude axes (the same number of cells, periodicity and
 *   registration, and centres that agree within a thousandth of a step in
 *   either storage order: BW_EGEOMETRY naming the file that differs) and its
 *   leading dimensions other than time (the same names in the same order and
 *   the same lengths: BW_EINDEX naming the file).
 * - Time axis: the leading dimension whose coordinate has units
 *   "<unit> since <date>", as grid_sample.h says. Each file holds one or
 *   more steps of it; the series' time axis is the union of all steps,
 *   sorted by time whatever the order of the files. Two steps at the same
 *   time (within a millisecond), in two files or in one, are BW_ETIME naming
 *   both files. A gap between files is ordinary. A file without a time axis
 *   is BW_ETIME in a series of two or more files; a single file without one
 *   is a series of one step, sampled without times (as a single handle
 *   without the time option).
 * - Reference time: the units and calendar of the first file. Every file's
 *   steps are converted to them with the rules of the time option of
 *   grid_sample.h (libudunits2 for the standard calendar, the library's own
 *   exact day counts for the others), so units may differ between files
 *   ("hours since" the first of each month). Calendars must be the same
 *   calendar (aliases such as "noleap" and "365_day" agree): otherwise
 *   BW_ECALENDAR naming the file; a calendar or unit that cannot be
 *   converted is BW_ECALENDAR or BW_ETIME as in grid_sample.h.
 * - Files are opened lazily, one sampling handle per (file, time step,
 *   level) needed, and kept in a small cache of at most max_open handles
 *   (BW_SERIES_OPEN_MAX unless the options say otherwise): the least
 *   recently used one is closed before another is opened, so never more
 *   than max_open netCDF files are open at once. bw_series_open itself
 *   opens the files one at a time to read their axes and closes each
 *   before the next. The memory budget is shared by the cached handles.
 * - While bw_series_open holds a file open it also finds where the data
 *   variable's chunks lie, when the library can read them itself (a
 *   netCDF-4 file, chunks deflated and/or shuffled, at most 256 of them,
 *   each one's place in the chunk index proven): that file's handles are
 *   then not opened through netCDF again but read the stored chunks
 *   through a descriptor of the file, one per cached handle (so still at
 *   most max_open files open at once), with the same answers bit for bit.
 *   A file found changed when its handle is opened (another file under
 *   its name, or the same one written, touched or its status changed:
 *   device, inode, size, modification and change times compared) is
 *   opened through netCDF as before.
 *
 * Time of a record (bw_series_sample)
 * - A number in the reference units (bw_series_info.time_units); NaN or an
 *   infinity is outside. bw_series_time converts ISO 8601 text to it.
 * - Linear (BW_TIME_LINEAR, the default): a time on a step uses that step
 *   alone; between two steps, both are sampled with the spatial method and
 *   combined as (1 - w) * v0 + w * v1, w = (t - t0) / (t1 - t0), as the time
 *   option of a single handle does. No data at a step of weight > 0 gives
 *   no data.
 * - Nearest (BW_TIME_NEAREST): the nearest step; half way between two
 *   steps takes the later one.
 * - A time before the first step or after the last one is BW_OUTSIDE, with
 *   either method.
 * - max_gap > 0: a record whose time lies farther than max_gap (reference
 *   units) from the nearest step has no data (BW_NODATA; BW_OUTSIDE when its
 *   position lies outside the grid).
 *
 * Vertical coordinate (the level option, "DIM" or "DIM=VALUE")
 * - DIM is a leading dimension other than time with a one-dimensional
 *   numeric coordinate variable of its own name (BW_EINDEX otherwise, or
 *   when the files' levels differ by more than a millionth, relatively, or
 *   two levels are equal). Values are in that coordinate's own units and
 *   sign (depth positive down, height or pressure as stored): the levels
 *   may be stored in either order, and positive-down and positive-up axes
 *   alike are searched by value.
 * - "DIM=VALUE" fixes the level by coordinate value for every record; a
 *   per-record level array passed to bw_series_sample takes its place
 *   record by record. "DIM" alone: the level array is required.
 * - Linear (BW_LEVEL_LINEAR, the default): a value on a level uses that
 *   level alone; between two levels both are sampled and combined as in
 *   time, the levels first, then the two steps. A value outside the
 *   outermost levels (or NaN) is BW_OUTSIDE per record; a fixed VALUE
 *   outside them is BW_EINDEX at open.
 * - Nearest (BW_LEVEL_NEAREST): the level nearest to the value (half way:
 *   the larger value), for any finite value; NaN is BW_OUTSIDE.
 * - Without a level option, a leading dimension other than time is fixed at
 *   an index by the index option ("DIM=I"), or at 0.
 *
 * Answers
 * - Records are answered in the order given, whatever the order of their
 *   times. Internally they are sorted by step and level so that each
 *   (file, step, level) is opened and read once per call; a record's answer
 *   depends on that record alone, so a batch gives bit for bit what single
 *   calls give, whatever the order of the records and the number of
 *   threads.
 * - Threads: the (file, step, level) handles of one call are read and
 *   sampled up to max_open at a time, on as many threads (at most
 *   BRINDLEWICK_THREADS, see grid_sample.h); the answers do not depend on
 *   how many.
 * - Memory beyond the budget, per call: about 30 bytes per record for the
 *   sorted order (with the positions in that order), plus 9 for each
 *   further value a record may need (the
 *   later step; the upper level; both), plus the positions of one batch
 *   per thread (at most 2^20 at a time). */
#ifndef BRINDLEWICK_GRID_SERIES_H
#define BRINDLEWICK_GRID_SERIES_H

#include <stddef.h>

#include "export.h"
#include "grid_sample.h"

BW_BEGIN_C_DECLS

/* Time methods (bw_series_options.time_method). */
#define BW_TIME_LINEAR 0
#define BW_TIME_NEAREST 1

/* Level methods (bw_series_options.level_method). */
#define BW_LEVEL_LINEAR 0
#define BW_LEVEL_NEAREST 1

/* Sampling handles (open netCDF files) a series keeps at most, when the
 * options give no bound: the two steps that bracket a time, each at the two
 * levels that bracket a vertical coordinate. */
#define BW_SERIES_OPEN_MAX 4

typedef struct bw_series bw_series;

/* Zero-initialised options (or a NULL pointer) mean the defaults. */
typedef struct bw_series_options {
  /* As bw_grid_options.varnames, for the first file. */
  const char *const *varnames;
  /* "DIM=I" fixings of leading dimensions other than the time axis and the
   * level dimension, NULL-terminated, as bw_grid_options.index. Fixing the
   * time axis is BW_ETIME, fixing the level dimension BW_EINDEX. */
  const char *const *index;
  /* 0: CF decoding; 1: stored values (grid_sample.h). */
  int raw;
  /* Bytes of memory for data, shared by the cached handles (each gets
   * budget / max_open); 0: BW_GRID_SAMPLE_BYTES. */
  size_t budget;
  /* BW_TIME_LINEAR (0) or BW_TIME_NEAREST; anything else is BW_EARG. */
  int time_method;
  /* 0: no limit; > 0: the largest distance, in reference units, from a
   * record's time to the nearest step; negative or not a number: BW_EARG. */
  double max_gap;
  /* NULL, "DIM" or "DIM=VALUE" (see Vertical coordinate above); a VALUE
   * that is not a finite number is BW_EARG. */
  const char *level;
  /* BW_LEVEL_LINEAR (0) or BW_LEVEL_NEAREST; anything else is BW_EARG. */
  int level_method;
  /* Most sampling handles open at once; 0: BW_SERIES_OPEN_MAX. */
  size_t max_open;
} bw_series_options;

/* Opens the series of npaths files paths[0..npaths-1] (see The series) and
 * stores a new handle in *out (NULL on failure). opt may be NULL. Reads the
 * axes of every file, no data values. Returns 0, or BW_EARG (a null
 * argument, no paths, a bad option), BW_EOPEN, BW_ENOVAR, BW_EGEOMETRY,
 * BW_EINDEX, BW_ETIME, BW_ECALENDAR, BW_ENETCDF, BW_ENOMEM; on failure
 * nothing is left open and bw_series_last_error(NULL) says why (per
 * thread). */
BW_EXTERN int bw_series_open(const char *const *paths, size_t npaths, const bw_series_options *opt,
                             bw_series **out);

/* Closes every open file and releases the handle. NULL is fine. */
BW_EXTERN void bw_series_close(bw_series *s);

/* Answers n records: position lat[i], lon[i] (degrees) with method
 * BW_NEAREST or BW_BILINEAR, at time time[i] (reference units) and, when
 * level is not NULL, at vertical coordinate level[i] (see above). value[i]
 * is the value (NaN without data); status[i], when status is not NULL, is
 * BW_OK, BW_NODATA or BW_OUTSIDE. time may be NULL only when the series has
 * a single step (every record then takes it) and must be NULL when the
 * series has no time axis. Returns 0, or BW_EARG (a null pointer, an unknown
 * method, time NULL with several steps, a time array without a time axis,
 * a level array without a level option, a level option "DIM" without
 * a level array), BW_EOPEN (a file of the series can no longer be opened),
 * BW_ENETCDF, BW_ENOMEM, or what bw_grid_open returns for a file changed
 * since bw_series_open (outputs then unspecified; the message names the
 * file; a damaged chunk is BW_ENETCDF naming the file, the variable and
 * the chunk). The files are read as they are when each is opened: a file
 * rewritten while the series is open is not checked again, except that a
 * file changed since bw_series_open is read through netCDF, never by the
 * chunk positions found then. */
BW_EXTERN int bw_series_sample(bw_series *s, int method, size_t n, const double *lat,
                               const double *lon, const double *time, const double *level,
                               double *value, unsigned char *status);

/* Sets the maximum gap of the options (max_gap) on an open handle, for a
 * caller that learns the reference units only from the handle itself:
 * 0 is no limit, > 0 the largest distance in reference units from a
 * record's time to the nearest step. Returns 0, or BW_EARG (s NULL, a
 * negative value, an infinity or not a number: the gap is then unchanged).
 * Not to be called while a bw_series_sample call on s is running. */
BW_EXTERN int bw_series_set_max_gap(bw_series *s, double max_gap);

/* Converts when, an ISO 8601 date-time as the time option of grid_sample.h
 * takes it (or a plain number, taken as it is), to the series' reference
 * units in *out. Returns 0, or BW_EARG (a null argument), BW_ETIME (no time
 * axis, text that is not a date-time, or a date the calendar lacks, such
 * as 2021-02-29 or, in a 360_day calendar, 2021-01-31), with the message in
 * bw_series_last_error. */
BW_EXTERN int bw_series_time(bw_series *s, const char *when, double *out);

/* Writes t (reference units) as "YYYY-MM-DDTHH:MM:SS[.fff]Z" into buf of
 * size bytes. Returns 0, or BW_EARG (a null argument, or size too small:
 * buf then holds ""), BW_ETIME (no time axis, or t not convertible). */
BW_EXTERN int bw_series_format_time(const bw_series *s, double t, char *buf, size_t size);

/* The series as the handle sees it, for display. Pointers stay valid until
 * the handle is closed; the counts of handles change with each call. */
typedef struct bw_series_info {
  size_t nfiles;
  const char *const *paths;
  const char *varname;
  const char *time_dim;     /* "" when there is no time axis */
  const char *time_units;   /* reference units ("" without a time axis) */
  const char *calendar;     /* as the first file gives it ("" when absent) */
  double time_unit_seconds; /* seconds in one reference unit (0 without a time axis) */
  size_t nsteps;            /* steps of the series (1 without a time axis) */
  const double *step_time;  /* nsteps times in reference units, increasing */
  const size_t *step_file;  /* the file of each step (an index into paths) */
  const size_t *step_index; /* its index along the file's time axis */
  const char *time_first_iso;
  const char *time_last_iso;
  const char *level_dim;      /* "" without a level option */
  size_t nlevels;             /* levels of level_dim, as stored (0 without one) */
  const double *levels;       /* their coordinate values, in stored order */
  const char *level_units;    /* the coordinate's units attribute, "" when absent */
  const char *level_positive; /* its positive attribute, "" when absent */
  int level_fixed;            /* 1: the level option gave a VALUE */
  double level_value;         /* it (NaN otherwise) */
  size_t max_open;            /* the bound on open handles */
  size_t open_now;            /* handles open now */
  size_t most_open;           /* most handles open at once so far */
  size_t opened;              /* handles opened so far */
} bw_series_info;

/* Fills *out with the handle's view. Returns 0, or BW_EARG for a null
 * argument. */
BW_EXTERN int bw_series_get_info(const bw_series *s, bw_series_info *out);

/* Stores in *nc_type the netCDF type a value of the series' variable has
 * for its reader, as the first file gives it: the variable's stored type,
 * or, when CF decoding unpacks it (scale_factor or add_offset present and
 * raw 0), the type of scale_factor (else of add_offset), NC_DOUBLE when
 * neither attribute can be read. A program prints values of NC_FLOAT with
 * float precision, for example. Returns 0, or BW_EARG for a null argument
 * (*nc_type then unchanged). */
BW_EXTERN int bw_series_value_type(const bw_series *s, int *nc_type);

/* The message of the handle's last failure ("" when none), naming the file
 * concerned; for s NULL, the message of this thread's last failed
 * bw_series_open. Valid until the next call on the handle (or open). */
BW_EXTERN const char *bw_series_last_error(const bw_series *s);

BW_END_C_DECLS

#endif
