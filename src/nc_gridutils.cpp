#include "nc_gridutils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

const char *const latNames[] = {"y", "lat", "latitude", "Latitude", nullptr};
const char *const lonNames[] = {"x", "lon", "longitude", "Longitude", nullptr};

constexpr size_t kNameSize = sizeof(gridinfo_t::file);
// Moves a fraction that lies exactly on the far edge back into the last cell.
constexpr double kEdgeNudge = 1.1920928955078125e-07;  // 2^-23
constexpr float kFloatEpsilon = 1.1920929e-07f;
constexpr double kDoubleEpsilon = 2.220446049250313e-16;

[[noreturn]] void fatal(int location, const char *what) {
  std::fprintf(stderr, "-E- %s:%d: %s\n", __FILE__, location, what);
  bw::exit_process(1);
}

// Attributes are read only when they hold exactly one value: the reads below
// have room for one.
bool read_one_double(int ncid, int varid, const char *name, double *out) {
  size_t len = 0;
  double v = 0;
  if (nc_inq_attlen(ncid, varid, name, &len) != NC_NOERR || len != 1) return false;
  if (nc_get_att_double(ncid, varid, name, &v) != NC_NOERR) return false;
  *out = v;
  return true;
}

bool read_one_int(int ncid, int varid, const char *name, int *out) {
  size_t len = 0;
  int v = 0;
  if (nc_inq_attlen(ncid, varid, name, &len) != NC_NOERR || len != 1) return false;
  if (nc_get_att_int(ncid, varid, name, &v) != NC_NOERR) return false;
  *out = v;
  return true;
}

// Latitude or longitude extent from a coordinate variable: its first and
// last value. Returns 0, 1 after a message, or the status of a failed read.
struct Axis {
  const char *const *names;
  int missing_location;
  int wrong_location;
  const char *missing_format;
  const char *wrong_format;
};

const Axis kLatAxis = {latNames, 190, 198,
                       "-E- %s:%d: No latitude attributes or variables found in %s.",
                       "-E- %s:%d: Latitude array %s has wrong dimensions."};
const Axis kLonAxis = {lonNames, 235, 243,
                       "-E- %s:%d: No longitude attributes or variables found in %s.",
                       "-E- %s:%d: Longitude array %s has wrong dimensions."};

int read_axis(int ncid, const Axis &axis, size_t count, const char *filename, double *lo,
              double *hi) {
  const char *name = nullptr;
  int varid = -1;
  for (size_t k = 0; axis.names[k] != nullptr && name == nullptr; k++)
    if (nc_inq_varid(ncid, axis.names[k], &varid) == NC_NOERR) name = axis.names[k];
  if (name == nullptr) {
    std::fprintf(stderr, axis.missing_format, __FILE__, axis.missing_location, filename);
    return 1;
  }
  varinfo_t *info = load_varinfo(ncid, varid);
  const bool fits = info->ndims == 1 && info->dimlens[0] == count;
  std::free(info);
  if (!fits) {
    std::fprintf(stderr, axis.wrong_format, __FILE__, axis.wrong_location, name);
    return 1;
  }
  size_t first = 0, last = count - 1;
  int status = nc_get_var1_double(ncid, varid, &first, lo);
  if (status == NC_NOERR) status = nc_get_var1_double(ncid, varid, &last, hi);
  return status;
}

// ---- Index arithmetic, kept apart from the reads so that every look-up of
// ---- a position goes through the same steps.

// Reduces a longitude by whole turns. The reduction is exact, so it equals
// adding or subtracting 360 one turn at a time in single precision, without
// taking a turn per step on huge values.
float fold_lon(float lon) {
  if (lon >= -180.0f && lon <= 180.0f) return lon;
  double r = std::fmod(static_cast<double>(lon), 360.0);
  if (lon > 180.0f) {
    if (r > 180.0) r -= 360.0;
  } else if (r < -180.0) {
    r += 360.0;
  }
  return static_cast<float>(r);
}

// Folds in single precision; false for a position that is not a number or
// an infinite longitude (which has no fold).
bool fold(float *lat, float *lon) {
  if (std::isnan(*lat) || std::isnan(*lon) || std::isinf(*lon)) return false;
  float a = *lat;
  // Each reflection brings its side into range in one step.
  if (a < -90.0f) a = -180.0f - a;
  if (a > 90.0f) a = 180.0f - a;
  *lat = a;
  *lon = fold_lon(*lon);
  return true;
}

bool in_range(const gridinfo_t &g, float lat, float lon) {
  const double a = lat, o = lon;
  return g.validLat[0] <= a && a <= g.validLat[1] && g.validLon[0] <= o && o <= g.validLon[1];
}

void fractions(const gridinfo_t &g, float lat, float lon, double f[2]) {
  f[0] = (static_cast<double>(lat) - g.startLat) / g.deltaLat;
  f[1] = (static_cast<double>(lon) - g.startLon) / g.deltaLon;
}

// Truncates a fraction toward zero. A fraction at or past the end (the far
// edge of a north-to-south grid, the extra half step of a node offset) is
// pulled back into the last cell; a fraction that is not a number has none.
bool to_index(double f, size_t n, size_t *out) {
  if (!(f > -1.0) || n == 0) return false;
  *out = f >= static_cast<double>(n) ? n - 1 : static_cast<size_t>(f);
  return true;
}

// The cell of a position, as latlon_index gives it. idx is written only on
// success.
int locate(const gridinfo_t &g, float lat, float lon, size_t idx[2]) {
  float a = lat, o = lon;
  if (!fold(&a, &o) || !in_range(g, a, o)) return 1;
  double f[2];
  fractions(g, a, o, f);
  if (static_cast<double>(lat) == g.validLat[1]) f[0] -= kEdgeNudge;
  if (static_cast<double>(lon) == g.validLon[1]) f[1] -= kEdgeNudge;
  size_t i = 0, j = 0;
  if (!to_index(f[0], g.numLat, &i) || !to_index(f[1], g.numLon, &j)) return 1;
  idx[0] = i;
  idx[1] = j;
  return 0;
}

// The four corners of a bilinear blend and the weights towards the second
// row (r) and column (c), measured from the outer edge of cell (i0, j0).
struct Blend {
  size_t i0, j0, i1, j1;
  double r, c;
};

int plan_blend(const gridinfo_t &g, float lat, float lon, Blend *b) {
  size_t idx[2];
  if (locate(g, lat, lon, idx) != 0) return 1;
  b->i0 = idx[0];
  b->j0 = idx[1];
  // The neighbour is the cell one step further on, folded like any position;
  // when it has no place in the grid, idx still holds (i0, j0).
  const float next_lat = static_cast<float>(lat + g.deltaLat);
  const float next_lon = static_cast<float>(lon + g.deltaLon);
  locate(g, next_lat, next_lon, idx);
  b->i1 = idx[0] >= g.numLat ? b->i0 : idx[0];
  b->j1 = idx[1] >= g.numLon ? b->j0 : idx[1];
  float a = lat, o = lon;
  fold(&a, &o);
  double f[2];
  fractions(g, a, o, f);
  b->r = f[0] - static_cast<double>(b->i0);
  b->c = f[1] - static_cast<double>(b->j0);
  return 0;
}

double blend(const Blend &b, const double v[4]) {
  return v[0] * (1 - b.c) * (1 - b.r) + v[1] * b.c * (1 - b.r) + v[2] * (1 - b.c) * b.r +
         v[3] * b.c * b.r;
}

bool is_fill(double value, double fill) { return std::fabs(value - fill) < kDoubleEpsilon; }

void read_cell(const gridinfo_t &g, size_t i, size_t j, double *value, int location) {
  const size_t idx[2] = {i, j};
  const int status = nc_get_var1_double(g.ncid, g.varid, idx, value);
  if (status != NC_NOERR) handle_nc_error(status, __FILE__, location);
}

template <typename E = double>
E *alloc_block(size_t rows, size_t cols, int location) {
  if (cols != 0 && rows > SIZE_MAX / sizeof(E) / cols)
    fatal(location, "Could not allocate grid area memory.");
  void *p = bw::xmalloc(rows * cols * sizeof(E));
  if (p == nullptr) fatal(location, "Could not allocate grid area memory.");
  return static_cast<E *>(p);
}

int get_vara(const gridinfo_t &g, const size_t *start, const size_t *count, double *out) {
  return nc_get_vara_double(g.ncid, g.varid, start, count, out);
}

int get_vara(const gridinfo_t &g, const size_t *start, const size_t *count, float *out) {
  return nc_get_vara_float(g.ncid, g.varid, start, count, out);
}

template <typename E>
void read_block(const gridinfo_t &g, size_t row, size_t col, size_t rows, size_t cols, E *out,
                int location) {
  const size_t start[2] = {row, col};
  const size_t count[2] = {rows, cols};
  const int status = get_vara(g, start, count, out);
  if (status != NC_NOERR) handle_nc_error(status, __FILE__, location);
}

// Blocks of a float variable are read as floats and widened by the caller
// (exactly what netCDF's own conversion gives, without its extra buffer).
bool is_float_variable(const gridinfo_t &g) {
  nc_type type = NC_NAT;
  return nc_inq_vartype(g.ncid, g.varid, &type) == NC_NOERR && type == NC_FLOAT;
}

// The two pieces of a region across the seam, read and joined row by row.
template <typename E>
double *read_across_seam(const gridinfo_t &g, size_t i1, size_t j1, size_t rows, size_t ce,
                         size_t cw) {
  E *east_part = nullptr;
  if (ce > 0) {
    east_part = alloc_block<E>(rows, ce, 471);
    read_block(g, i1, j1, rows, ce, east_part, 473);
  }
  E *west_part = alloc_block<E>(rows, cw, 479);
  read_block(g, i1, 0, rows, cw, west_part, 481);
  const size_t cols = ce + cw;
  double *data = alloc_block(rows, cols, 484);
  for (size_t r = 0; r < rows; r++) {
    double *out = data + r * cols;
    const E *e = east_part + r * ce, *w = west_part + r * cw;
    for (size_t c = 0; c < ce; c++) out[c] = e[c];
    for (size_t c = 0; c < cw; c++) out[ce + c] = w[c];
  }
  std::free(east_part);
  std::free(west_part);
  return data;
}

double round_to_float(double v) { return static_cast<double>(static_cast<float>(v)); }

}  // namespace

void handle_nc_error(int status, const char *file, int line) {
  std::fprintf(stderr, "-E- %s:%d: %s\n", file, line, nc_strerror(status));
  bw::exit_process(1);
}

varinfo_t *allocate_varinfo(void) {
  void *p = bw::xcalloc(1, sizeof(varinfo_t));
  if (p == nullptr) fatal(40, "Could not allocate variable info memory.");
  return static_cast<varinfo_t *>(p);
}

varinfo_t *load_varinfo(int ncid, int varid) {
  varinfo_t *info = allocate_varinfo();
  char name[NC_MAX_NAME + 1] = "";
  info->ndims = 0;
  nc_inq_var(ncid, varid, name, nullptr, &info->ndims, info->dimids, nullptr);
  const size_t len = strnlen(name, sizeof name);
  if (len < sizeof info->name) std::memcpy(info->name, name, len + 1);
  for (int d = 0; d < info->ndims; d++) nc_inq_dimlen(ncid, info->dimids[d], &info->dimlens[d]);
  if (!read_one_double(ncid, varid, "_FillValue", &info->FillValue)) info->FillValue = -32767.0;
  return info;
}

int find_varid(int ncid, const char *names[], int *varid) {
  int status = NC_ENOTVAR;
  if (names == nullptr) return status;
  for (size_t k = 0; names[k] != nullptr; k++) {
    status = nc_inq_varid(ncid, names[k], varid);
    if (status == NC_NOERR) return 0;
  }
  return status;
}

gridinfo_t *allocate_gridinfo(void) {
  void *p = bw::xcalloc(1, sizeof(gridinfo_t));
  if (p == nullptr) fatal(114, "Could not allocate grid info memory.");
  gridinfo_t *grid = static_cast<gridinfo_t *>(p);
  grid->ncid = -1;
  grid->varid = -1;
  return grid;
}

int init_gridinfo(const char *filename, const char *varnames[], gridinfo_t *grid) {
  // A name that does not fit the record would later reopen the wrong file.
  if (std::strlen(filename) >= kNameSize) {
    std::fprintf(stderr, "-E- %s:%d: File name %s is longer than 255 characters.\n", __FILE__, 131,
                 filename);
    return 1;
  }
  if (nc_set_chunk_cache(240000000, 1001, 0.75f) != NC_NOERR) {
    std::fprintf(stderr, "-E- %s line %d: nc_set_chunk_cache (%s) failed.\n", __FILE__, 144,
                 filename);
    return 1;
  }
  int ncid = -1;
  int status = nc_open(filename, NC_NOWRITE, &ncid);
  if (status != NC_NOERR) return status;
  std::memcpy(grid->file, filename, std::strlen(filename) + 1);
  grid->ncid = ncid;

  int varid = -1;
  status = find_varid(ncid, varnames, &varid);
  if (status != NC_NOERR) return status;
  grid->varid = varid;

  varinfo_t *info = load_varinfo(ncid, varid);
  if (info->ndims != 2) {
    std::free(info);
    return 1;
  }
  char name[NC_MAX_NAME + 1] = "";
  nc_inq_varname(ncid, varid, name);
  const size_t len = strnlen(name, sizeof name);
  if (len >= sizeof grid->varname) {
    name[NC_MAX_NAME] = '\0';
    std::fprintf(stderr, "-E- %s:%d: Variable name %s is longer than 255 characters.\n", __FILE__,
                 172, name);
    std::free(info);
    return 1;
  }
  grid->numLat = info->dimlens[0];
  grid->numLon = info->dimlens[1];
  grid->FillValue = info->FillValue;
  std::memcpy(grid->varname, name, len + 1);
  std::free(info);

  if (!read_one_int(ncid, NC_GLOBAL, "node_offset", &grid->nodeOffset)) grid->nodeOffset = 0;

  double lo = 0, hi = 0, steps = 0;
  if (read_one_double(ncid, NC_GLOBAL, "lower_lat", &lo) &&
      read_one_double(ncid, NC_GLOBAL, "upper_lat", &hi)) {
    steps = static_cast<double>(grid->numLat) - (grid->nodeOffset == 0 ? 1 : 0);
  } else {
    status = read_axis(ncid, kLatAxis, grid->numLat, filename, &lo, &hi);
    if (status != NC_NOERR) return status;
    steps = static_cast<double>(grid->numLat) - 1;
  }
  grid->deltaLat = (hi - lo) / steps;
  grid->startLat = lo - grid->deltaLat / 2;
  double edge = hi + grid->deltaLat / 2;
  grid->validLat[0] = edge > grid->startLat ? grid->startLat : edge;
  grid->validLat[1] = edge > grid->startLat ? edge : grid->startLat;
  grid->globalLat = std::fabs(edge - grid->startLat) >= 180 ? 1 : 0;

  if (read_one_double(ncid, NC_GLOBAL, "left_lon", &lo) &&
      read_one_double(ncid, NC_GLOBAL, "right_lon", &hi)) {
    steps = static_cast<double>(grid->numLon) - (grid->nodeOffset == 0 ? 1 : 0);
  } else {
    status = read_axis(ncid, kLonAxis, grid->numLon, filename, &lo, &hi);
    if (status != NC_NOERR) return status;
    steps = static_cast<double>(grid->numLon) - 1;
  }
  if (lo > hi) hi += 360;  // the grid crosses the 180-degree meridian
  grid->deltaLon = (hi - lo) / steps;
  grid->startLon = lo - grid->deltaLon / 2;
  edge = hi + grid->deltaLon / 2;
  grid->validLon[0] = grid->startLon;
  grid->validLon[1] = edge;
  grid->globalLon = edge - grid->startLon >= 360 ? 1 : 0;
  return 0;
}

void print_gridinfo(gridinfo_t grid) {
  std::printf("file\t= %s\n", grid.file);
  std::printf("ncid\t= %d\n", grid.ncid);
  std::printf("varid\t= %d\n", grid.varid);
  std::printf("varname\t= %s\n", grid.varname);
  std::printf("FillValue\t= %f\n", grid.FillValue);
  std::printf("nodeOffset\t= %d\n", grid.nodeOffset);
  std::printf("numLat\t= %zu\n", grid.numLat);
  std::printf("startLat\t= %f\n", grid.startLat);
  std::printf("deltaLat\t= %.12f\n", grid.deltaLat);
  std::printf("validLat\t= [%f,%f]\n", grid.validLat[0], grid.validLat[1]);
  std::printf("globalLat\t= %d\n", grid.globalLat);
  std::printf("numLon\t= %zu\n", grid.numLon);
  std::printf("startLon\t= %f\n", grid.startLon);
  std::printf("deltaLon\t= %.12f\n", grid.deltaLon);
  std::printf("validLon\t= [%f,%f]\n", grid.validLon[0], grid.validLon[1]);
  std::printf("globalLon\t= %d\n", grid.globalLon);
}

int fix_latlon(float *lat, float *lon) {
  float a = *lat, o = *lon;
  if (!fold(&a, &o)) return 1;
  *lat = a;
  *lon = o;
  return 0;
}

int latlon_findex(gridinfo_t *grid, float lat, float lon, double findex[2]) {
  findex[0] = -999.0;
  findex[1] = -999.0;
  if (!fold(&lat, &lon) || !in_range(*grid, lat, lon)) return 1;
  fractions(*grid, lat, lon, findex);
  return 0;
}

int latlon_index(gridinfo_t *grid, float lat, float lon, size_t index[2]) {
  return locate(*grid, lat, lon, index);
}

int get_bylatlon(gridinfo_t *grid, float lat, float lon, double *value) {
  if (grid == nullptr) return 1;
  *value = grid->FillValue;
  size_t idx[2];
  if (locate(*grid, lat, lon, idx) != 0) return 1;
  read_cell(*grid, idx[0], idx[1], value, 379);
  return is_fill(*value, grid->FillValue) ? 1 : 0;
}

int has_extra_column(gridinfo_t *grid) {
  return grid->validLon[1] - grid->validLon[0] > 360 + grid->deltaLon / 2 ? 1 : 0;
}

int interp_gridvar(gridinfo_t *grid, float lat, float lon, double *value) {
  *value = grid->FillValue;
  Blend b;
  if (plan_blend(*grid, lat, lon, &b) != 0) return 1;
  double v[4];
  read_cell(*grid, b.i0, b.j0, &v[0], 554);
  read_cell(*grid, b.i0, b.j1, &v[1], 559);
  read_cell(*grid, b.i1, b.j0, &v[2], 564);
  read_cell(*grid, b.i1, b.j1, &v[3], 569);
  *value = blend(b, v);
  return 0;
}

int get_grid_area(gridinfo_t *grid, float lat1, float lat2, float east, float west,
                  grid_area_t *area) {
  const gridinfo_t &g = *grid;
  // Written so that a latitude that is not a number stays in play and fails
  // its look-up below.
  float lo = lat2 < lat1 ? lat2 : lat1;
  float hi = lat2 < lat1 ? lat1 : lat2;
  // Within one step of an edge, or beyond it, a latitude becomes that edge;
  // the step is taken unsigned so that north-to-south grids pull alike.
  const double step = std::fabs(g.deltaLat);
  if (g.validLat[0] + step > lo) lo = static_cast<float>(g.validLat[0]);
  if (hi > g.validLat[1] - step) hi = static_cast<float>(g.validLat[1]);

  const float sw_lat = lo - kFloatEpsilon, sw_lon = west - kFloatEpsilon;
  const float ne_lat = hi + kFloatEpsilon, ne_lon = east + kFloatEpsilon;
  size_t sw[2], ne[2];
  if (locate(g, sw_lat, sw_lon, sw) != 0) return 1;
  if (locate(g, ne_lat, ne_lon, ne) != 0) return 1;

  // On a north-to-south grid the southern corner has the larger row.
  const size_t i1 = sw[0] < ne[0] ? sw[0] : ne[0];
  const size_t i2 = sw[0] < ne[0] ? ne[0] : sw[0];
  const size_t j1 = sw[1], j2 = ne[1];
  const size_t rows = i2 + 1 - i1;
  const size_t extra = has_extra_column(grid) ? 1 : 0;
  // Both edges in one column: that column alone when west lies before east,
  // otherwise the region runs round the whole grid.
  const bool one_column = j2 == j1 && fold_lon(sw_lon) <= fold_lon(ne_lon);

  size_t cols = 0;
  double *data = nullptr;
  if (j2 > j1 || one_column) {
    cols = j2 - j1 + 1;
    if (cols == g.numLon && extra) cols--;
    data = alloc_block(rows, cols, 455);
    if (is_float_variable(g)) {
      // Read as stored and widened here: cheaper than netCDF's conversion.
      float *block = alloc_block<float>(rows, cols, 456);
      read_block(g, i1, j1, rows, cols, block, 457);
      std::copy(block, block + rows * cols, data);
      std::free(block);
    } else {
      read_block(g, i1, j1, rows, cols, data, 457);
    }
  } else {
    const size_t ce = g.numLon - j1 - extra;
    const size_t cw = j2 + 1;
    data = is_float_variable(g) ? read_across_seam<float>(g, i1, j1, rows, ce, cw)
                                : read_across_seam<double>(g, i1, j1, rows, ce, cw);
    cols = ce + cw;
  }

  area->grid = grid;
  area->numLat = rows;
  area->startLat = round_to_float(static_cast<double>(i1) * g.deltaLat + g.startLat);
  area->endLat = round_to_float(static_cast<double>(rows) * g.deltaLat + area->startLat);
  area->numLon = cols;
  area->startLon = round_to_float(static_cast<double>(j1) * g.deltaLon + g.startLon);
  area->endLon = round_to_float(static_cast<double>(cols) * g.deltaLon + area->startLon);
  area->data = data;
  return 0;
}

// ---- Batch look-ups. Every position goes through the same locate and
// ---- plan_blend steps as the single functions; only the reads differ: the
// ---- cells come from windows of the variable read in blocks.

namespace {

constexpr size_t kMinBatchBytes = 16 * 1024;
constexpr size_t kMaxTileBytes = 4 * 1024 * 1024;
constexpr size_t kMaxBlock = size_t{1} << 31;

size_t batch_budget() {
  const char *text = std::getenv("BRINDLEWICK_GRID_BATCH_BYTES");
  if (text == nullptr || *text == '\0') return BW_GRID_BATCH_BYTES;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return BW_GRID_BATCH_BYTES;
  return v < kMinBatchBytes ? kMinBatchBytes : static_cast<size_t>(v);
}

// A rectangle of the data variable held in memory, in the type it was read
// as: float for a float variable (widening to double is exact, as in
// netCDF's own conversion), double for every other type.
template <typename E>
struct Window {
  size_t r0, c0, nr, nc, cap;
  E *data;
  uint64_t used;
  bool holds(size_t r, size_t c) const { return r - r0 < nr && c - c0 < nc; }
  double at(size_t r, size_t c) const {
    return static_cast<double>(data[(r - r0) * nc + (c - c0)]);
  }
};

int read_window(const gridinfo_t &g, const size_t start[2], const size_t count[2], float *out) {
  return nc_get_vara_float(g.ncid, g.varid, start, count, out);
}

int read_window(const gridinfo_t &g, const size_t start[2], const size_t count[2], double *out) {
  return nc_get_vara_double(g.ncid, g.varid, start, count, out);
}

// Cells by row and column, from one window over the bounding box of the
// positions or from a small least-recently-used cache of chunk-aligned
// tiles. A failed read sets failed() and gives zeros; the caller then starts
// over with the single functions, which report the failure.
template <typename E>
class CellSource {
 public:
  explicit CellSource(const gridinfo_t &g) : g_(g) {}
  ~CellSource() {
    for (size_t k = 0; k < nslots_; k++) std::free(slots_[k].data);
    std::free(slots_);
  }
  CellSource(const CellSource &) = delete;
  CellSource &operator=(const CellSource &) = delete;

  bool failed() const { return failed_; }

  // One window over rows r0 to r1 and columns c0 to c1 (inclusive).
  void use_box(size_t r0, size_t r1, size_t c0, size_t c1) {
    make_slots(1);
    load(&slots_[0], r0, c0, r1 - r0 + 1, c1 - c0 + 1);
    last_ = &slots_[0];
  }

  // Tiles of tile_rows x tile_cols cells, at most count of them held.
  void use_tiles(size_t tile_rows, size_t tile_cols, size_t count) {
    tr_ = tile_rows;
    tc_ = tile_cols;
    make_slots(count);
  }

  size_t tile_of(size_t r, size_t c) const {
    return r / tr_ * ((g_.numLon + tc_ - 1) / tc_) + c / tc_;
  }

  double get(size_t r, size_t c) {
    if (last_ == nullptr || !last_->holds(r, c)) last_ = fetch(r, c);
    return last_->at(r, c);
  }

 private:
  void make_slots(size_t count) {
    slots_ = static_cast<Window<E> *>(bw::xcalloc(count, sizeof(Window<E>)));
    if (slots_ == nullptr) fatal(600, "Could not allocate grid batch memory.");
    nslots_ = count;
  }

  void load(Window<E> *w, size_t r0, size_t c0, size_t nr, size_t nc) {
    if (w->cap < nr * nc) {
      std::free(w->data);
      w->data = static_cast<E *>(bw::xmalloc(nr * nc * sizeof(E)));
      if (w->data == nullptr) fatal(601, "Could not allocate grid batch memory.");
      w->cap = nr * nc;
    }
    w->r0 = r0;
    w->c0 = c0;
    w->nr = nr;
    w->nc = nc;
    w->used = ++clock_;
    const size_t start[2] = {r0, c0}, count[2] = {nr, nc};
    if (read_window(g_, start, count, w->data) != NC_NOERR) {
      failed_ = true;
      std::memset(w->data, 0, nr * nc * sizeof(E));
    }
  }

  Window<E> *fetch(size_t r, size_t c) {
    Window<E> *victim = &slots_[0];
    for (size_t k = 0; k < nslots_; k++) {
      Window<E> *w = &slots_[k];
      if (w->nr != 0 && w->holds(r, c)) {
        w->used = ++clock_;
        return w;
      }
      if (w->used < victim->used) victim = w;
    }
    const size_t r0 = r / tr_ * tr_, c0 = c / tc_ * tc_;
    load(victim, r0, c0, std::min(tr_, g_.numLat - r0), std::min(tc_, g_.numLon - c0));
    return victim;
  }

  const gridinfo_t &g_;
  Window<E> *slots_ = nullptr;
  size_t nslots_ = 0;
  Window<E> *last_ = nullptr;
  size_t tr_ = 1, tc_ = 1;
  uint64_t clock_ = 0;
  bool failed_ = false;
};

// The two kinds of look-up: the plan of a position (its cells), the span of
// rows and columns those cells cover, and the answer made from them.
struct Nearest {
  struct Plan {
    size_t idx[2];
  };
  static bool plan(const gridinfo_t &g, float lat, float lon, Plan *p) {
    return locate(g, lat, lon, p->idx) == 0;
  }
  static void span(const Plan &p, size_t r[2], size_t c[2]) {
    r[0] = r[1] = p.idx[0];
    c[0] = c[1] = p.idx[1];
  }
  static size_t first_row(const Plan &p) { return p.idx[0]; }
  static size_t first_col(const Plan &p) { return p.idx[1]; }
  template <typename Source>
  static int answer(const gridinfo_t &g, const Plan &p, Source *src, double *value) {
    *value = src->get(p.idx[0], p.idx[1]);
    return is_fill(*value, g.FillValue) ? 1 : 0;
  }
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return get_bylatlon(g, lat, lon, value);
  }
};

struct Bilinear {
  using Plan = Blend;
  static bool plan(const gridinfo_t &g, float lat, float lon, Plan *p) {
    return plan_blend(g, lat, lon, p) == 0;
  }
  static void span(const Plan &p, size_t r[2], size_t c[2]) {
    r[0] = std::min(p.i0, p.i1);
    r[1] = std::max(p.i0, p.i1);
    c[0] = std::min(p.j0, p.j1);
    c[1] = std::max(p.j0, p.j1);
  }
  static size_t first_row(const Plan &p) { return p.i0; }
  static size_t first_col(const Plan &p) { return p.j0; }
  template <typename Source>
  static int answer(const gridinfo_t &, const Plan &p, Source *src, double *value) {
    // The corners in the order the single function reads them.
    double v[4];
    v[0] = src->get(p.i0, p.j0);
    v[1] = src->get(p.i0, p.j1);
    v[2] = src->get(p.i1, p.j0);
    v[3] = src->get(p.i1, p.j1);
    *value = blend(p, v);
    return 0;
  }
  static int single(gridinfo_t *g, float lat, float lon, double *value) {
    return interp_gridvar(g, lat, lon, value);
  }
};

// Tile shape: the variable's chunks (whole rows for contiguous storage),
// halved until a tile fits tile_bytes, then doubled while it stays within
// tile_bytes and kMaxTileBytes, so that one read is worth its call.
void tile_shape(const gridinfo_t &g, size_t elem, size_t tile_bytes, size_t *tr, size_t *tc) {
  size_t chunk[2] = {1, g.numLon};
  int storage = NC_CONTIGUOUS;
  if (nc_inq_var_chunking(g.ncid, g.varid, &storage, chunk) != NC_NOERR || storage != NC_CHUNKED) {
    chunk[0] = 1;
    chunk[1] = g.numLon;
  }
  size_t r = std::max<size_t>(1, std::min(chunk[0], g.numLat));
  size_t c = std::max<size_t>(1, std::min(chunk[1], g.numLon));
  while (r * c * elem > tile_bytes && (r > 1 || c > 1)) {
    if (c >= r)
      c = (c + 1) / 2;
    else
      r = (r + 1) / 2;
  }
  const size_t goal = std::min(tile_bytes, kMaxTileBytes);
  for (;;) {
    if (c < g.numLon && 2 * r * c * elem <= goal)
      c *= 2;
    else if (r < g.numLat && 2 * r * c * elem <= goal)
      r *= 2;
    else
      break;
  }
  *tr = std::min(r, g.numLat);
  *tc = std::min(c, g.numLon);
}

template <typename Kind, typename E>
size_t run_batch(const gridinfo_t &g, size_t n, const float *lat, const float *lon, double *value,
                 int *result, bool *failed) {
  const size_t budget = batch_budget();
  typename Kind::Plan p;
  size_t answered = 0;
  auto put = [&](size_t i, double v, int res) {
    value[i] = v;
    if (result != nullptr) result[i] = res;
    if (res == 0) answered++;
  };

  // First pass: the bounding box of every cell the positions need.
  size_t rmin = SIZE_MAX, rmax = 0, cmin = SIZE_MAX, cmax = 0;
  for (size_t i = 0; i < n; i++) {
    if (!Kind::plan(g, lat[i], lon[i], &p)) continue;
    size_t r[2], c[2];
    Kind::span(p, r, c);
    rmin = std::min(rmin, r[0]);
    rmax = std::max(rmax, r[1]);
    cmin = std::min(cmin, c[0]);
    cmax = std::max(cmax, c[1]);
  }
  if (rmin == SIZE_MAX) {
    for (size_t i = 0; i < n; i++) put(i, g.FillValue, 1);
    return 0;
  }

  CellSource<E> src(g);
  const size_t box_rows = rmax - rmin + 1, box_cols = cmax - cmin + 1;
  const size_t room = budget - sizeof(Window<E>);
  if (box_rows <= room / sizeof(E) / box_cols) {
    src.use_box(rmin, rmax, cmin, cmax);
    for (size_t i = 0; i < n && !src.failed(); i++) {
      double v = g.FillValue;
      int res = 1;
      if (Kind::plan(g, lat[i], lon[i], &p)) res = Kind::answer(g, p, &src, &v);
      put(i, v, res);
    }
    *failed = src.failed();
    return answered;
  }

  // Tiles: the positions are taken in blocks, each block sorted by the tile
  // of its first cell, so that a block reads each of its tiles about once;
  // the other corners (the next row or column, the wrap to column 0) come
  // from the cache.
  const size_t block =
      std::min({n, kMaxBlock, std::max<size_t>(256, budget / 4 / sizeof(uint64_t))});
  uint64_t *keys = static_cast<uint64_t *>(bw::xmalloc(block * sizeof(uint64_t)));
  if (keys == nullptr) fatal(602, "Could not allocate grid batch memory.");
  const size_t cache = budget - block * sizeof(uint64_t);
  size_t tr, tc;
  tile_shape(g, sizeof(E), cache / 4 - sizeof(Window<E>), &tr, &tc);
  src.use_tiles(tr, tc, std::max<size_t>(4, cache / (tr * tc * sizeof(E) + sizeof(Window<E>))));
  for (size_t b0 = 0; b0 < n && !src.failed(); b0 += block) {
    const size_t m = std::min(block, n - b0);
    size_t k = 0;
    for (size_t i = 0; i < m; i++) {
      if (Kind::plan(g, lat[b0 + i], lon[b0 + i], &p))
        keys[k++] =
            static_cast<uint64_t>(src.tile_of(Kind::first_row(p), Kind::first_col(p))) << 32 | i;
      else
        put(b0 + i, g.FillValue, 1);
    }
    std::sort(keys, keys + k);
    for (size_t q = 0; q < k && !src.failed(); q++) {
      const size_t i = b0 + static_cast<size_t>(keys[q] & 0xffffffffu);
      Kind::plan(g, lat[i], lon[i], &p);
      double v;
      const int res = Kind::answer(g, p, &src, &v);
      put(i, v, res);
    }
  }
  std::free(keys);
  *failed = src.failed();
  return answered;
}

template <typename Kind>
size_t batch(gridinfo_t *grid, size_t n, const float *lat, const float *lon, double *value,
             int *result) {
  if (grid == nullptr) {
    if (result != nullptr) std::fill(result, result + n, 1);
    return 0;
  }
  nc_type type = NC_NAT;
  if (nc_inq_vartype(grid->ncid, grid->varid, &type) != NC_NOERR) type = NC_NAT;
  // The blocks are read once each; the chunk cache would only hold a second
  // copy of them. It is switched off for the call and set back after.
  size_t cache_size = 0, cache_slots = 0;
  float cache_preemption = 0;
  const bool cache_known = nc_get_var_chunk_cache(grid->ncid, grid->varid, &cache_size,
                                                  &cache_slots, &cache_preemption) == NC_NOERR;
  if (cache_known)
    nc_set_var_chunk_cache(grid->ncid, grid->varid, 0, cache_slots, cache_preemption);
  bool failed = false;
  size_t answered = type == NC_FLOAT
                        ? run_batch<Kind, float>(*grid, n, lat, lon, value, result, &failed)
                        : run_batch<Kind, double>(*grid, n, lat, lon, value, result, &failed);
  if (cache_known)
    nc_set_var_chunk_cache(grid->ncid, grid->varid, cache_size, cache_slots, cache_preemption);
  if (!failed) return answered;
  // A block could not be read: answer position by position, so that the
  // first failing read is reported exactly as the single function does.
  answered = 0;
  for (size_t i = 0; i < n; i++) {
    const int res = Kind::single(grid, lat[i], lon[i], &value[i]);
    if (result != nullptr) result[i] = res;
    if (res == 0) answered++;
  }
  return answered;
}

}  // namespace

size_t get_bylatlon_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                         double *value, int *result) {
  return batch<Nearest>(grid, n, lat, lon, value, result);
}

size_t interp_gridvar_many(gridinfo_t *grid, size_t n, const float *lat, const float *lon,
                           double *value, int *result) {
  return batch<Bilinear>(grid, n, lat, lon, value, result);
}
