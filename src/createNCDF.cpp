/*
 * Defines one netCDF variable with its optional chunking, fill value and descriptive attributes.
 * createNCDF works in a fixed order: definition, chunk lengths, fill value, text attributes, valid
 * range, then units and standard name. The caller's doubles for fill and range are cast to the
 * variable's own type, integers by way of low_bits, and for the range the type of the cast value
 * picks the put1 overload. The status of each step goes to check or check_err with a fixed
 * location number.
 */
#include "createNCDF.h"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "nc4utils.h"
#include "nc_init_compress.h"

namespace {

// Location numbers of this module's messages.
enum Location : int {
  // These go out as the line number in messages in place of __LINE__, so they stay the same when
  // code moves.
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
  // fmod leaves a magnitude below 2^64, so both casts below are in range. Unsigned negation then
  // wraps: -1 gives 2^64 - 1, which a cast to int8_t turns back into -1, while 300 cast to uint8_t
  // gives 44.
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
    // A null id array asks for the count alone, which sizes the vector for the second call.
    if (nc_inq_unlimdims(g, &n, nullptr) == NC_NOERR && n > 0) {
      std::vector<int> ids(static_cast<size_t>(n));
      if (nc_inq_unlimdims(g, &n, ids.data()) == NC_NOERR)
        for (int id : ids)
          if (id == dimid) return true;
    }
    int parent = -1;
    // The root group has no parent, so this failure ends the climb.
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
    // An unlimited dimension may still have length 0 here, so its chunk length is not compared
    // with it; nor is one whose dimension length cannot be read.
    if (!is_unlimited(ncid, dimids[i]) && nc_inq_dimlen(ncid, dimids[i], &len) == NC_NOERR &&
        chunksize[i] > len)
      return false;
  }
  // With 8-byte elements a 20000 x 30000 chunk comes to 4.8e9 bytes, above the limit of
  // 4294967295, and is turned down.
  return check_chunksizes(typesize, ndims, chunksize) == NC_NOERR;
}

void put_text(int ncid, int varid, const char *name, const char *text, int location) {
  check(nc_put_att_text(ncid, varid, name, std::strlen(text), text), location, name);
}

// The library reads the fill through an untyped pointer, so T must have exactly the size and
// representation of the variable's type.
template <typename T>
int def_fill(int ncid, int varid, T value) {
  return nc_def_var_fill(ncid, varid, NC_FILL, &value);
}

// One-value attributes of the variable's own type.
int put1(int ncid, int varid, const char *name, int8_t v) {
  signed char c = v;
  return nc_put_att_schar(ncid, varid, name, NC_BYTE, 1, &c);
}
int put1(int ncid, int varid, const char *name, uint8_t v) {
  return nc_put_att_uchar(ncid, varid, name, NC_UBYTE, 1, &v);
}
int put1(int ncid, int varid, const char *name, int16_t v) {
  return nc_put_att_short(ncid, varid, name, NC_SHORT, 1, &v);
}
int put1(int ncid, int varid, const char *name, int32_t v) {
  return nc_put_att_int(ncid, varid, name, NC_INT, 1, &v);
}
int put1(int ncid, int varid, const char *name, float v) {
  return nc_put_att_float(ncid, varid, name, NC_FLOAT, 1, &v);
}
int put1(int ncid, int varid, const char *name, double v) {
  return nc_put_att_double(ncid, varid, name, NC_DOUBLE, 1, &v);
}

// T selects the put1 overload and with it the attribute's netCDF type, so callers cast both bounds
// to the variable's type first.
template <typename T>
void put_range(int ncid, int varid, T low, T high, int loc_min, int loc_max) {
  check(put1(ncid, varid, "valid_min", low), loc_min, "valid_min");
  check(put1(ncid, varid, "valid_max", high), loc_max, "valid_max");
}

}  // namespace

int createNCDF(int ncid, const char *sname, const char *lname, const char *standard_name,
               const char *units, double *fill_value, double low, double high,
               const char *flag_values, const char *flag_meanings, int nt, int ndims, int *dimids,
               size_t *chunksize) {
  int varid = -1;
  check(nc_def_var(ncid, sname, nt, ndims, dimids, &varid), kDefVarLocation, sname);
  // Unsuitable chunk lengths are passed over without a message, and the variable keeps the layout
  // nc_def_var gave it.
  if (chunks_apply(ncid, nt, ndims, dimids, chunksize))
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunksize), kChunkingLocation, sname);

  // False as well when either bound is NaN; then neither a fill value nor a valid range is
  // written.
  const bool has_range = high > low;
  // A fill equal to low is not set. A NaN fill compares unequal, so it is set: as NaN for floating
  // types, as 0 for integers.
  if (has_range && !(*fill_value == low)) {
    const uint64_t bits = low_bits(*fill_value);
    int status = NC_NOERR;
    switch (nt) {
      case NC_BYTE:
        status = def_fill(ncid, varid, static_cast<int8_t>(bits));
        break;
      case NC_CHAR:
      case NC_UBYTE:
        status = def_fill(ncid, varid, static_cast<uint8_t>(bits));
        break;
      case NC_SHORT:
        status = def_fill(ncid, varid, static_cast<int16_t>(bits));
        break;
      case NC_USHORT:
        status = def_fill(ncid, varid, static_cast<uint16_t>(bits));
        break;
      case NC_INT:
        status = def_fill(ncid, varid, static_cast<int32_t>(bits));
        break;
      case NC_UINT:
        status = def_fill(ncid, varid, static_cast<uint32_t>(bits));
        break;
      case NC_INT64:
        status = def_fill(ncid, varid, static_cast<int64_t>(bits));
        break;
      case NC_UINT64:
        status = def_fill(ncid, varid, bits);
        break;
      case NC_FLOAT:
        status = def_fill(ncid, varid, static_cast<float>(*fill_value));
        break;
      case NC_DOUBLE:
        status = def_fill(ncid, varid, *fill_value);
        break;
      default:
        break;  // strings and user-defined types keep the library's default fill
    }
    check_err(status, kFillLocation, __FILE__);
  }

  put_text(ncid, varid, "long_name", lname, kLongNameLocation);
  if (flag_values[0] != '\0')
    put_text(ncid, varid, "flag_values", flag_values, kFlagValuesLocation);
  if (flag_meanings[0] != '\0')
    put_text(ncid, varid, "flag_meanings", flag_meanings, kFlagMeaningsLocation);

  if (has_range) {
    // Computed for floating types too, where the results go unused; low_bits accepts any double.
    const uint64_t lo = low_bits(low), hi = low_bits(high);
    switch (nt) {
      // NC_BYTE bounds go out as signed bytes: netCDF-4 refuses unsigned
      // chars above 127 for an NC_BYTE attribute.
      case NC_BYTE:
        put_range(ncid, varid, static_cast<int8_t>(lo), static_cast<int8_t>(hi), kByteMinLocation,
                  kByteMaxLocation);
        break;
      case NC_UBYTE:
        put_range(ncid, varid, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi),
                  kUbyteMinLocation, kUbyteMaxLocation);
        break;
      case NC_SHORT:
        put_range(ncid, varid, static_cast<int16_t>(lo), static_cast<int16_t>(hi),
                  kShortMinLocation, kShortMaxLocation);
        break;
      case NC_INT:
        put_range(ncid, varid, static_cast<int32_t>(lo), static_cast<int32_t>(hi), kIntMinLocation,
                  kIntMaxLocation);
        break;
      case NC_FLOAT:
        put_range(ncid, varid, static_cast<float>(low), static_cast<float>(high), kFloatMinLocation,
                  kFloatMaxLocation);
        break;
      case NC_DOUBLE:
        put_range(ncid, varid, low, high, kDoubleMinLocation, kDoubleMaxLocation);
        break;
      default:
        // NC_CHAR, NC_USHORT, NC_UINT and the 64-bit integers end here too, though they can take a
        // fill value above. The variable and its earlier attributes are already defined by now,
        // while units and standard_name are not written.
        bw::report(stderr,
                   "-E- %s line %d: Got unsupported number type (%d) while trying to create NCDF "
                   "variable, \"%s\", ",
                   __FILE__, kRangeTypeLocation, nt, sname);
        return 1;
    }
  }

  if (units != nullptr && units[0] != '\0') put_text(ncid, varid, "units", units, kUnitsLocation);
  if (standard_name != nullptr && standard_name[0] != '\0')
    put_text(ncid, varid, "standard_name", standard_name, kStandardNameLocation);
  return 0;
}
