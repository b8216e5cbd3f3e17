#include "nc_gridutils.h"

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

double *alloc_block(size_t rows, size_t cols, int location) {
  if (cols != 0 && rows > SIZE_MAX / sizeof(double) / cols)
    fatal(location, "Could not allocate grid area memory.");
  void *p = bw::xmalloc(rows * cols * sizeof(double));
  if (p == nullptr) fatal(location, "Could not allocate grid area memory.");
  return static_cast<double *>(p);
}

void read_block(const gridinfo_t &g, size_t row, size_t col, size_t rows, size_t cols, double *out,
                int location) {
  const size_t start[2] = {row, col};
  const size_t count[2] = {rows, cols};
  const int status = nc_get_vara_double(g.ncid, g.varid, start, count, out);
  if (status != NC_NOERR) handle_nc_error(status, __FILE__, location);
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
    read_block(g, i1, j1, rows, cols, data, 457);
  } else {
    const size_t ce = g.numLon - j1 - extra;
    const size_t cw = j2 + 1;
    double *east_part = nullptr;
    if (ce > 0) {
      east_part = alloc_block(rows, ce, 471);
      read_block(g, i1, j1, rows, ce, east_part, 473);
    }
    double *west_part = alloc_block(rows, cw, 479);
    read_block(g, i1, 0, rows, cw, west_part, 481);
    cols = ce + cw;
    data = alloc_block(rows, cols, 484);
    for (size_t r = 0; r < rows; r++) {
      if (ce > 0) std::memcpy(data + r * cols, east_part + r * ce, ce * sizeof(double));
      std::memcpy(data + r * cols + ce, west_part + r * cw, cw * sizeof(double));
    }
    std::free(east_part);
    std::free(west_part);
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
