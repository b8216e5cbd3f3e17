/* Curvilinear grids and satellite swaths: data whose cells each have their
 * own position, given by a pair of 2-D latitude/longitude variables over the
 * data variable's last two dimensions (rows, columns; for a level-2 granule
 * number_of_lines, pixels_per_line). Internal to the sampling path: not
 * installed, not exported.
 *
 * Three steps, each usable on its own:
 *  1. find_positions: which variables hold the positions (and the pixel
 *     times), from an open file and the data variable;
 *  2. Swath::load or Swath::build: the positions read once and indexed. The
 *     index keeps the unit vectors by tiles of 8 x 8 cells, each tile with
 *     its centre, its radius and a list of the tiles near it, and a kd-tree
 *     (nanoflann) over the tiles' centres. A search scans the tile of the
 *     last answer, then every tile that may still hold a nearer cell (from
 *     that tile's list when the answer lies well inside it, else from the
 *     tree, in logarithmic time), so it is exact; tiles whose positions
 *     jump (radius above 4 times the median) are searched every time
 *     instead. Building takes linear time, on the worker threads;
 *  3. Swath::sample: nearest or bilinear values at many positions, located
 *     in a spatial (Morton) order on the worker threads, then evaluated
 *     from one ascending list of the cells they need. The values come from
 *     a CellSource that the caller supplies, so that decoding, leading
 *     dimensions and block caching stay the caller's. The answers do not
 *     depend on the order of the positions or the number of threads.
 *
 * Threads: a Swath is read-only once built; sample may run on several
 * threads at once (each call with its own CellSource). find_positions and
 * load take bw::nc_mutex() around every netCDF call.
 *
 * Every call returns 0 or a grid_sample.h code (BW_EGEOMETRY, BW_ETIME,
 * BW_ENETCDF, BW_ENOMEM, BW_EARG, BW_EINTERNAL) with the reason in *why;
 * nothing here prints or ends the process, and no exception leaves a call.
 *
 * Geometry on the sphere: positions are unit vectors of a sphere of radius
 * kEarthRadius; distances are great-circle distances, so the 180-degree
 * meridian and the poles need no special case. */
#ifndef BRINDLEWICK_SWATH_H
#define BRINDLEWICK_SWATH_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace bw {
namespace swath {

/* Mean Earth radius (IUGG), metres. */
constexpr double kEarthRadius = 6371008.8;

/* ---- 1. Finding the position variables. */

/* Explicit names; null or "" means "find it". A path names a variable from
 * the root group ("navigation_data/latitude", a leading "/" is allowed) or,
 * without "/", a variable of the data variable's group or of a group above
 * it. */
struct FindOptions {
  const char *lat = nullptr;
  const char *lon = nullptr;
  const char *time = nullptr;  // per-line or per-pixel time
};

/* One variable of the file: its group, id and full path ("/grp/name"). */
struct VarRef {
  int grp = -1;
  int var = -1;
  std::string path;
};

/* What find_positions found. time.var < 0 when the file has no pixel time.
 * A per-line time has one value per row (lines), a per-pixel time one per
 * cell. unit_seconds is the length of the time unit in seconds. */
struct Positions {
  VarRef lat, lon;
  size_t lines = 0, pixels = 0;
  VarRef time;
  bool time_per_pixel = false;
  std::string time_units, time_calendar;
  double unit_seconds = 0;
};

/* Finds the latitude/longitude pair over the last two dimensions of
 * variable varid of group grp (a group of an open file). In this order:
 * the paths of opt; the variables the data variable's CF "coordinates"
 * attribute names (looked up in its group, then the groups above, or as
 * paths); otherwise the 2-D variables with latitude/longitude units
 * (degrees_north / degrees_east and their CF spellings) or standard_name,
 * first in the data variable's group, then in the groups above it, then in
 * every other group in file order (the level-2 layout keeps them in
 * navigation_data/). The pixel time: opt.time, else a variable named time
 * with units "<unit> since <date>" over the rows (one dimension of length
 * lines) or over both dimensions, in scan_line_attributes/ or in the groups
 * searched for the positions. Returns 0, or BW_EGEOMETRY when the data
 * variable has fewer than two dimensions, a position variable is missing,
 * is not numeric, or its shape does not match the data's last two
 * dimensions ("latitude /lat has shape 4 x 3, which does not match the
 * data's 3 x 4"), or when no pair is found (a candidate of the wrong shape
 * is then named); BW_ETIME when a named time variable is missing, has a
 * shape that fits neither form, or units that are not a time. */
int find_positions(int ncid, int grp, int varid, const FindOptions &opt, Positions *out,
                   std::string *why);

/* ---- 2. The positions and their index. */

/* The values of cells, however the caller reads and decodes them. A cell is
 * line * pixels + pixel. */
class CellSource {
 public:
  virtual ~CellSource() = default;
  /* Writes the decoded value of each of the n cells (ascending and
   * distinct, so that rows and blocks come in order and each is read once)
   * into out, NaN where there is no data. Returns 0 or a grid_sample.h code
   * with *why. */
  virtual int fetch(size_t n, const uint64_t *cells, double *out, std::string *why) = 0;
};

/* How sample answers. Zero-initialised: nearest, default radius, no time
 * window. */
struct SampleOptions {
  int method = 0;                // BW_NEAREST or BW_BILINEAR
  double radius = 0;             // radius of influence in metres; 0: each pixel's own (see Swath)
  double max_gap = 0;            // match-up window in seconds; 0: none
  const double *time = nullptr;  // with max_gap: each position's time, in the time units
  int threads = 0;               // 0: default_threads() (worker_pool.h); 1: the calling thread only
};

/* What sample reports per position when asked: the great-circle distance in
 * metres to the pixel that answered (for bilinear, the nearest corner), its
 * line and pixel and its time (in the time units), NaN / SIZE_MAX when the
 * position is outside or the swath has no time. Arrays of n, any of them
 * may be null. */
struct Report {
  double *distance = nullptr;
  double *time = nullptr;
  size_t *line = nullptr;
  size_t *pixel = nullptr;
};

/* Size figures for an index: cells with a position, the smallest and
 * largest distance (metres) between neighbouring centres along a row or a
 * column, the time span (NaN without time) and the bytes the object keeps. */
struct SwathInfo {
  size_t lines = 0, pixels = 0, valid = 0;
  double min_spacing = 0, max_spacing = 0;
  double time_first = 0, time_last = 0;
  size_t bytes = 0;
};

class Swath {
 public:
  Swath();
  ~Swath();
  Swath(const Swath &) = delete;
  Swath &operator=(const Swath &) = delete;

  /* Reads the positions (and the time) that find_positions found, with CF
   * decoding: _FillValue, missing_value, values outside valid_min /
   * valid_max / valid_range, NaN and latitudes beyond +-90 mark a cell
   * without a position; scale_factor / add_offset apply. Then builds the
   * index. Takes bw::nc_mutex() around its netCDF calls. Returns 0;
   * BW_EGEOMETRY when no cell has a position ("positions are all
   * missing"); BW_ENETCDF when a read fails; BW_ENOMEM. */
  int load(const Positions &p, std::string *why);

  /* The same from arrays of lines * pixels positions in degrees (row
   * major); NaN or |lat| > 90 marks a cell without a position. time is
   * null, or lines (per_pixel false) or lines * pixels values, NaN for none;
   * unit_seconds is its unit in seconds. Returns 0; BW_EARG for no
   * positions or a time unit that is not a positive number of seconds;
   * BW_EGEOMETRY when no cell has a position or there are 2^32 cells or
   * more; BW_ENOMEM. */
  int build(size_t lines, size_t pixels, const double *lat, const double *lon, const double *time,
            bool per_pixel, double unit_seconds, std::string *why);

  /* Values at n positions (degrees), with status BW_OK, BW_NODATA or
   * BW_OUTSIDE (grid_sample.h) in status (may be null) and NaN in value
   * whenever the status is not BW_OK.
   *
   * Radius of influence: opt.radius metres, or, when 0, 1.5 times the
   * largest distance from the answering pixel to its direct neighbours
   * along the row and the column (those with a position; a pixel with none
   * takes 1.5 times the swath's median spacing).
   * Nearest: the pixel whose centre is nearest (great-circle distance; a
   * tie goes to the lower line, then the lower pixel); farther than the
   * radius: BW_OUTSIDE; its value NaN: BW_NODATA.
   * Bilinear: the quadrilateral of four neighbouring centres (two rows, two
   * columns, all with positions) that holds the position, edges included,
   * searched around the nearest pixels; the position is mapped to the
   * quadrilateral by the inverse bilinear mapping in the plane tangent to
   * the sphere at the position (gnomonic projection, where the edges are
   * straight). Corners without data are left out and the others
   * renormalised when their weights add up to at least 0.5, otherwise
   * BW_NODATA; a corner of weight 0 never matters. A position within the
   * radius of a pixel but inside no quadrilateral (beyond the outermost
   * centres, beside a pixel without position) takes the nearest pixel's
   * value, as the regular path holds the edge value beyond its outermost
   * centres.
   * Time window (opt.max_gap > 0): only pixels whose time lies within
   * max_gap seconds of the position's time take part, as if the others had
   * no position; a position whose time is NaN is BW_OUTSIDE. BW_ETIME when
   * the swath has no time or opt.time is null.
   * Positions not a number or with |lat| > 90 are BW_OUTSIDE.
   * Returns 0; BW_EARG for an unknown method, a negative or NaN radius or
   * max_gap, null arrays with n > 0 or an empty index; the source's code
   * when a fetch fails; BW_ENOMEM. */
  int sample(const SampleOptions &opt, size_t n, const double *lat, const double *lon,
             CellSource *src, double *value, unsigned char *status, const Report &report,
             std::string *why) const;

  /* The cells whose positions lie inside [west, east] x [south, north]
   * (edges included), ascending, with bounds as bw_grid_region takes them:
   * south and north in either order; the box runs eastward from west to
   * east in any longitude convention (west > east crosses the 180-degree
   * meridian), east - west of 360 or more takes every longitude. Returns
   * 0; BW_EREGION (*cells empty) when a bound is not a number or no
   * position lies inside; BW_ENOMEM. */
  int region(double west, double east, double south, double north, std::vector<uint64_t> *cells,
             std::string *why) const;

  /* The figures above (all zero before load or build). */
  SwathInfo info() const;

  /* The position of a cell in degrees; false when it has none. */
  bool position(size_t line, size_t pixel, double *lat, double *lon) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/* Bytes the index keeps per cell, at most (SwathInfo::bytes has the exact
 * figure): the unit vector (3 doubles, by tiles of 8 x 8, so that the tiles
 * at a swath's edges are padded) and per tile its centre, radius, list of
 * near tiles and place in the tree (about 2 bytes per cell). A 2030 x 1354
 * granule takes 72.7 MB (26.5 bytes a pixel). The pixel times come on top
 * (8 bytes per line or per cell). A call of sample holds 61 bytes per
 * position (for at most 2^18 positions at a time, 16 MB) and one bit per
 * cell besides. */
constexpr size_t kBytesPerCell = 28;

}  // namespace swath
}  // namespace bw

#endif
