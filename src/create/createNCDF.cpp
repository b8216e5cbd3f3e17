#include "createNCDF.h"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fatal.h"
#include "nc4utils.h"
#include "nc_init_compress.h"

namespace {

// Location numbers of this module's messages.
enum Location : int {
  kDefVarLocation = 31,
  kChunkingLocation = 45,
  kFillLocation = 71,
  kLongNameLocation = 84,
  kFlagValuesLocation = 94,
  kFlagMeaningsLocation = 105,
  kByteMinLocation = 121,
  kByteMaxLocation = 127,
  kUbyteMinLocation = 140,
  kUbyteMaxLocation = 146,
  kShortMinLocation = 159,
  kShortMaxLocation = 165,
  kIntMinLocation = 178,
  kIntMaxLocation = 184,
  kFloatMinLocation = 197,
  kFloatMaxLocation = 203,
  kDoubleMinLocation = 216,
  kDoubleMaxLocation = 222,
  kRangeTypeLocation = 228,
  kUnitsLocation = 240,
  kStandardNameLocation = 251,
};

void check(int status, int location, const char *name) {
  if (status != NC_NOERR) bw::fatal_for(__FILE__, location, nc_strerror(status), name);
}

// Truncates toward zero and keeps the low 64 bits of the integer, as a
// two's-complement machine would; defined for every double (NaN gives 0).
uint64_t low_bits(double v) {
  if (!std::isfinite(v)) return 0;
  const double two64 = 18446744073709551616.0;
  double t = std::fmod(std::trunc(v), two64);
  if (t < 0) return 0 - static_cast<uint64_t>(-t);
  return static_cast<uint64_t>(t);
}

// Chunk lengths are applied only when they describe a valid chunk: every
// entry non-zero, none longer than its fixed-size dimension, and one chunk
// within the netCDF-4 limit.
// Whether dimid is unlimited in grpid or in a group above it: a variable
// may use the dimensions of every ancestor, while nc_inq_unlimdims lists
// only the group's own.
bool is_unlimited(int grpid, int dimid) {
  for (int g = grpid;;) {
    int n = 0;
    if (nc_inq_unlimdims(g, &n, nullptr) == NC_NOERR && n > 0) {
      std::vector<int> ids(static_cast<size_t>(n));
      if (nc_inq_unlimdims(g, &n, ids.data()) == NC_NOERR)
        for (int id : ids)
          if (id == dimid) return true;
    }
    int parent = -1;
    if (nc_inq_grp_parent(g, &parent) != NC_NOERR) return false;
    g = parent;
  }
}

bool chunks_apply(int ncid, int nt, int ndims, const int *dimids, const size_t *chunksize) {
  if (chunksize == nullptr || ndims <= 0) return false;
  size_t typesize = 0;
  if (nc_inq_type(ncid, nt, nullptr, &typesize) != NC_NOERR || typesize == 0) return false;
  for (int i = 0; i < ndims; i++) {
    if (chunksize[i] == 0) return false;
    size_t len = 0;
    if (!is_unlimited(ncid, dimids[i]) && nc_inq_dimlen(ncid, dimids[i], &len) == NC_NOERR &&
        chunksize[i] > len)
      return false;
  }
  return check_chunksizes(typesize, ndims, chunksize) == NC_NOERR;
}

void put_text(int ncid, int varid, const char *name, const char *text, int location) {
  check(nc_put_att_text(ncid, varid, name, std::strlen(text), text), location, name);
}

template <typename T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>{}) with the C type T of one value of netCDF type nt (NC_CHAR
// as an unsigned byte) and returns true; returns false, f not called, for
// strings and user-defined types.
template <typename F>
bool with_c_type(int nt, F &&f) {
  switch (nt) {
    case NC_BYTE:
      f(Tag<int8_t>{});
      return true;
    case NC_CHAR:
    case NC_UBYTE:
      f(Tag<uint8_t>{});
      return true;
    case NC_SHORT:
      f(Tag<int16_t>{});
      return true;
    case NC_USHORT:
      f(Tag<uint16_t>{});
      return true;
    case NC_INT:
      f(Tag<int32_t>{});
      return true;
    case NC_UINT:
      f(Tag<uint32_t>{});
      return true;
    case NC_INT64:
      f(Tag<int64_t>{});
      return true;
    case NC_UINT64:
      f(Tag<uint64_t>{});
      return true;
    case NC_FLOAT:
      f(Tag<float>{});
      return true;
    case NC_DOUBLE:
      f(Tag<double>{});
      return true;
    default:
      return false;
  }
}

// A caller's double as a value of T: integers keep the low bits of the value
// truncated toward zero, float rounds to single precision.
template <typename T>
T as_type(double v) {
  if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(v);
  else
    return static_cast<T>(low_bits(v));
}

// The types that take a valid range, with the locations of its two writes.
struct RangeType {
  int nt;
  int min_location, max_location;
};

const RangeType kRangeTypes[] = {
    {NC_BYTE, kByteMinLocation, kByteMaxLocation},
    {NC_UBYTE, kUbyteMinLocation, kUbyteMaxLocation},
    {NC_SHORT, kShortMinLocation, kShortMaxLocation},
    {NC_INT, kIntMinLocation, kIntMaxLocation},
    {NC_FLOAT, kFloatMinLocation, kFloatMaxLocation},
    {NC_DOUBLE, kDoubleMinLocation, kDoubleMaxLocation},
};

const RangeType *range_type(int nt) {
  for (const RangeType &r : kRangeTypes)
    if (r.nt == nt) return &r;
  return nullptr;
}

// The attribute is written in the variable's own type, as raw values: no
// conversion, so no range error (netCDF-4 would refuse an unsigned char above
// 127 converted to NC_BYTE).
template <typename T>
void put_one(int ncid, int varid, const char *name, int nt, T value, int location) {
  check(nc_put_att(ncid, varid, name, nt, 1, &value), location, name);
}

bool present(const char *text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

int createNCDF(int ncid, const char *sname, const char *lname, const char *standard_name,
               const char *units, double *fill_value, double low, double high,
               const char *flag_values, const char *flag_meanings, int nt, int ndims, int *dimids,
               size_t *chunksize) {
  int varid = -1;
  check(nc_def_var(ncid, sname, nt, ndims, dimids, &varid), kDefVarLocation, sname);
  if (chunks_apply(ncid, nt, ndims, dimids, chunksize))
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunksize), kChunkingLocation, sname);

  const bool has_range = high > low;
  if (has_range && fill_value != nullptr && !(*fill_value == low)) {
    int status = NC_NOERR;
    // Strings and user-defined types keep the library's default fill.
    with_c_type(nt, [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T fill = as_type<T>(*fill_value);
      status = nc_def_var_fill(ncid, varid, NC_FILL, &fill);
    });
    check_err(status, kFillLocation, __FILE__);
  }

  if (lname != nullptr) put_text(ncid, varid, "long_name", lname, kLongNameLocation);
  if (present(flag_values)) put_text(ncid, varid, "flag_values", flag_values, kFlagValuesLocation);
  if (present(flag_meanings))
    put_text(ncid, varid, "flag_meanings", flag_meanings, kFlagMeaningsLocation);

  if (has_range) {
    const RangeType *range = range_type(nt);
    if (range == nullptr) {
      bw::report(stderr,
                 "-E- %s line %d: Got unsupported number type (%d) while trying to create NCDF "
                 "variable, \"%s\", ",
                 __FILE__, kRangeTypeLocation, nt, sname);
      return 1;
    }
    with_c_type(nt, [&](auto tag) {
      using T = typename decltype(tag)::type;
      put_one(ncid, varid, "valid_min", nt, as_type<T>(low), range->min_location);
      put_one(ncid, varid, "valid_max", nt, as_type<T>(high), range->max_location);
    });
  }

  if (present(units)) put_text(ncid, varid, "units", units, kUnitsLocation);
  if (present(standard_name))
    put_text(ncid, varid, "standard_name", standard_name, kStandardNameLocation);
  return 0;
}
