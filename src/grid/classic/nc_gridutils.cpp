/*
 * Opens a netCDF grid, derives its geometry once and then answers single positions from that
 * record. init_gridinfo must succeed first: it fills the gridinfo_t with the open file's ids, the
 * fill value, the steps and the valid ranges, which the look-ups take as given. A look-up turns
 * latitude and longitude into one cell or a blend of four, and reads cells only once the position
 * is found on the grid. The batch look-ups fall back on get_bylatlon and interp_gridvar when a
 * block cannot be read.
 */
#include "nc_gridutils.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "internal.h"
#include "nc_gridutils_index.h"

namespace bw {
namespace grid {
const char *const kSourceFile = __FILE__;
}  // namespace grid
}  // namespace bw

using namespace bw::grid;

namespace {

// The null entry ends the list, as find_first_id is given no length.
const char *const latNames[] = {"y", "lat", "latitude", "Latitude", nullptr};
const char *const lonNames[] = {"x", "lon", "longitude", "Longitude", nullptr};

constexpr size_t kNameSize = sizeof(gridinfo_t::file);

// Attributes are read only when they hold exactly one value: the reads below
// have room for one.
bool read_one_double(int ncid, int varid, const char *name, double *out) {
  size_t len = 0;
  // Read into a local, so that a failed read leaves *out alone.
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
// last value. Returns 0, 1 after a message (without final newline), or the
// status of a failed read.
struct Axis {
  const char *const *names;
  const char *lower;  // the axis as the messages name it
  const char *upper;
  int missing_location;
  int wrong_location;
};

const Axis kLatAxis = {latNames, "latitude", "Latitude", kLatMissingLocation, kLatWrongLocation};
const Axis kLonAxis = {lonNames, "longitude", "Longitude", kLonMissingLocation, kLonWrongLocation};

int read_axis(int ncid, const Axis &axis, size_t count, const char *filename, double *lo,
              double *hi) {
  int varid = -1;
  size_t which = 0;
  if (bw::find_first_id(ncid, axis.names, nc_inq_varid, &varid, NC_ENOTVAR, &which) != NC_NOERR) {
    bw::report(stderr, "-E- %s:%d: No %s attributes or variables found in %s.", kSourceFile,
               axis.missing_location, axis.lower, filename);
    return 1;
  }
  varinfo_t *info = load_varinfo(ncid, varid);
  // The variable must run along the grid's own dimension; otherwise its last value would not
  // belong to the last row or column.
  const bool fits = info->ndims == 1 && info->dimlens[0] == count;
  std::free(info);
  if (!fits) {
    bw::report(stderr, "-E- %s:%d: %s array %s has wrong dimensions.", kSourceFile,
               axis.wrong_location, axis.upper, axis.names[which]);
    return 1;
  }
  // Only the two ends are read, so even spacing between them is assumed. count must be at least 1.
  size_t first = 0, last = count - 1;
  int status = nc_get_var1_double(ncid, varid, &first, lo);
  if (status == NC_NOERR) status = nc_get_var1_double(ncid, varid, &last, hi);
  return status;
}

}  // namespace

// The record comes zeroed, and the caller releases it with std::free.
varinfo_t *allocate_varinfo(void) {
  void *p = bw::xcalloc(1, sizeof(varinfo_t));
  if (p == nullptr) fatal(kVarinfoAllocLocation, "Could not allocate variable info memory.");
  return static_cast<varinfo_t *>(p);
}

// The caller owns the record. If the variable cannot be inquired, ndims stays 0, which read_axis
// and init_gridinfo both reject when they test the rank.
varinfo_t *load_varinfo(int ncid, int varid) {
  varinfo_t *info = allocate_varinfo();
  char name[NC_MAX_NAME + 1] = "";
  info->ndims = 0;
  nc_inq_var(ncid, varid, name, nullptr, &info->ndims, info->dimids, nullptr);
  const size_t len = strnlen(name, sizeof name);
  // A name too long for the record leaves the field empty, since the record starts zeroed.
  if (len < sizeof info->name) std::memcpy(info->name, name, len + 1);
  for (int d = 0; d < info->ndims; d++) nc_inq_dimlen(ncid, info->dimids[d], &info->dimlens[d]);
  if (!read_one_double(ncid, varid, "_FillValue", &info->FillValue)) info->FillValue = -32767.0;
  return info;
}

int find_varid(int ncid, const char *names[], int *varid) {
  if (names == nullptr) return NC_ENOTVAR;
  return bw::find_first_id(ncid, names, nc_inq_varid, varid, NC_ENOTVAR);
}

gridinfo_t *allocate_gridinfo(void) {
  void *p = bw::xcalloc(1, sizeof(gridinfo_t));
  if (p == nullptr) fatal(kGridinfoAllocLocation, "Could not allocate grid info memory.");
  gridinfo_t *grid = static_cast<gridinfo_t *>(p);
  // Zero is a valid variable id, so a merely zeroed record would seem to name the first variable.
  grid->ncid = -1;
  grid->varid = -1;
  return grid;
}

// Returns 0, 1 or a netCDF status. Once nc_open has succeeded the file stays open on every later
// return, and grid->ncid holds the handle needed to close it.
int init_gridinfo(const char *filename, const char *varnames[], gridinfo_t *grid) {
  // A name that does not fit the record would later reopen the wrong file.
  if (std::strlen(filename) >= kNameSize) {
    bw::report(stderr, "-E- %s:%d: File name %s is longer than 255 characters.\n", kSourceFile,
               kFileNameLocation, filename);
    return 1;
  }
  // Must come before nc_open: the setting applies to files opened afterwards.
  if (nc_set_chunk_cache(240000000, 1001, 0.75f) != NC_NOERR) {
    bw::report(stderr, "-E- %s line %d: nc_set_chunk_cache (%s) failed.\n", kSourceFile,
               kChunkCacheLocation, filename);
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
    // strnlen may have met no terminator, so one is set before the name is printed.
    name[NC_MAX_NAME] = '\0';
    bw::report(stderr, "-E- %s:%d: Variable name %s is longer than 255 characters.\n", kSourceFile,
               kVarNameLocation, name);
    std::free(info);
    return 1;
  }
  // The first dimension is taken as latitude and the second as longitude, whatever their names.
  grid->numLat = info->dimlens[0];
  grid->numLon = info->dimlens[1];
  grid->FillValue = info->FillValue;
  std::memcpy(grid->varname, name, len + 1);
  std::free(info);

  if (!read_one_int(ncid, NC_GLOBAL, "node_offset", &grid->nodeOffset)) grid->nodeOffset = 0;

  double lo = 0, hi = 0, steps = 0;
  // Both limits are needed; if only one is present, read_axis replaces lo and hi together.
  if (read_one_double(ncid, NC_GLOBAL, "lower_lat", &lo) &&
      read_one_double(ncid, NC_GLOBAL, "upper_lat", &hi)) {
    // With node_offset 0 the limits lie on the first and last rows, so 181 rows from -90 to 90
    // make 180 steps of 1 degree.
    steps = static_cast<double>(grid->numLat) - (grid->nodeOffset == 0 ? 1 : 0);
  } else {
    status = read_axis(ncid, kLatAxis, grid->numLat, filename, &lo, &hi);
    if (status != NC_NOERR) return status;
    // The axis values belong to the first and last rows, so node_offset plays no part in this
    // count.
    steps = static_cast<double>(grid->numLat) - 1;
  }
  // The step is negative when rows run north to south: 181 rows from 90 to -90 give deltaLat -1,
  // startLat 90.5 and edge -90.5, sorted below into validLat [-90.5, 90.5]. startLat itself stays
  // on the side of row 0.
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
  // From 170 to -170, hi becomes 190, so 21 columns give a step of 1 and validLon [169.5, 190.5];
  // the upper limit can thus pass 180.
  if (lo > hi) hi += 360;  // the grid crosses the 180-degree meridian
  grid->deltaLon = (hi - lo) / steps;
  grid->startLon = lo - grid->deltaLon / 2;
  edge = hi + grid->deltaLon / 2;
  grid->validLon[0] = grid->startLon;
  grid->validLon[1] = edge;
  // 360 columns from -180 to 179 reach from -180.5 to 179.5, exactly 360 degrees, and count as
  // global.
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
  // Works on copies, so that the caller's values stay as they were when fold rejects them.
  float a = *lat, o = *lon;
  if (!fold(&a, &o)) return 1;
  *lat = a;
  *lon = o;
  return 0;
}

int latlon_findex(gridinfo_t *grid, float lat, float lon, double findex[2]) {
  // Set first, so that a rejected position leaves -999 in both entries.
  findex[0] = -999.0;
  findex[1] = -999.0;
  if (!fold(&lat, &lon) || !in_range(*grid, lat, lon)) return 1;
  fractions(*grid, lat, lon, findex);
  return 0;
}

int latlon_index(gridinfo_t *grid, float lat, float lon, size_t index[2]) {
  return locate(*grid, lat, lon, index);
}

// Returns 0 only for a real value: a position off the grid and a cell holding the fill value both
// give 1. With a null grid *value is not touched.
int get_bylatlon(gridinfo_t *grid, float lat, float lon, double *value) {
  if (grid == nullptr) return 1;
  *value = grid->FillValue;
  size_t idx[2];
  if (locate(*grid, lat, lon, idx) != 0) return 1;
  read_cell(*grid, idx[0], idx[1], value, kCellReadLocation);
  return is_fill(*value, grid->FillValue) ? 1 : 0;
}

// Tells a grid whose last column repeats the first: 361 columns from -180 to 180 span 361 degrees,
// above the limit of 360.5, while 360 columns span 360. The half step keeps rounding from deciding
// the answer.
int has_extra_column(gridinfo_t *grid) {
  return grid->validLon[1] - grid->validLon[0] > 360 + grid->deltaLon / 2 ? 1 : 0;
}

// Returns 0 for any position that locate_blend accepts; unlike get_bylatlon, it does not test the
// result against the fill value.
int interp_gridvar(gridinfo_t *grid, float lat, float lon, double *value) {
  if (grid == nullptr) return 1;
  *value = grid->FillValue;
  Blend b;
  if (locate_blend(*grid, lat, lon, &b) != 0) return 1;
  double v[4];
  // The order matters to blend: row i0 before i1, and j0 before j1 within each, as the batch
  // look-up fills them too.
  read_cell(*grid, b.i0, b.j0, &v[0], kCorner00Location);
  read_cell(*grid, b.i0, b.j1, &v[1], kCorner01Location);
  read_cell(*grid, b.i1, b.j0, &v[2], kCorner10Location);
  read_cell(*grid, b.i1, b.j1, &v[3], kCorner11Location);
  *value = blend(b, v);
  return 0;
}
