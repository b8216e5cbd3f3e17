#include "createNCDF.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <netcdf.h>

#include "internal.h"
#include "nc4utils.h"
#include "nc_init_compress.h"

namespace {

[[noreturn]] void fail(int status, int location, const char *name) {
  std::printf("-E- %s %d: %s for %s\n", __FILE__, location, nc_strerror(status), name);
  bw::exit_process(1);
}

void check(int status, int location, const char *name) {
  if (status != NC_NOERR) fail(status, location, name);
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
bool chunks_apply(int ncid, int nt, int ndims, const int *dimids, const size_t *chunksize) {
  if (chunksize == nullptr || ndims <= 0) return false;
  size_t typesize = 0;
  if (nc_inq_type(ncid, nt, nullptr, &typesize) != NC_NOERR || typesize == 0) return false;
  int unlimited[NC_MAX_DIMS];
  int nunlim = 0;
  if (nc_inq_unlimdims(ncid, &nunlim, unlimited) != NC_NOERR) nunlim = 0;
  for (int i = 0; i < ndims; i++) {
    if (chunksize[i] == 0) return false;
    bool is_unlimited = false;
    for (int u = 0; u < nunlim; u++) is_unlimited = is_unlimited || unlimited[u] == dimids[i];
    size_t len = 0;
    if (!is_unlimited && nc_inq_dimlen(ncid, dimids[i], &len) == NC_NOERR && chunksize[i] > len)
      return false;
  }
  return check_chunksizes(typesize, ndims, chunksize) == NC_NOERR;
}

void put_text(int ncid, int varid, const char *name, const char *text, int location) {
  check(nc_put_att_text(ncid, varid, name, std::strlen(text), text), location, name);
}

}  // namespace

int createNCDF(int ncid, const char *sname, const char *lname, const char *standard_name,
               const char *units, double *fill_value, double low, double high,
               const char *flag_values, const char *flag_meanings, int nt, int ndims,
               int *dimids, size_t *chunksize) {
  int varid = -1;
  check(nc_def_var(ncid, sname, nt, ndims, dimids, &varid), 31, sname);
  if (chunks_apply(ncid, nt, ndims, dimids, chunksize))
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunksize), 45, sname);

  const bool has_range = high > low;
  if (has_range && !(*fill_value == low)) {
    const double fv = *fill_value;
    const uint64_t bits = low_bits(fv);
    int status = NC_NOERR;
    switch (nt) {
      case NC_BYTE: {
        signed char v = static_cast<signed char>(static_cast<uint8_t>(bits));
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_CHAR:
      case NC_UBYTE: {
        unsigned char v = static_cast<uint8_t>(bits);
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_SHORT: {
        short v = static_cast<short>(static_cast<uint16_t>(bits));
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_USHORT: {
        unsigned short v = static_cast<uint16_t>(bits);
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_INT: {
        int v = static_cast<int>(static_cast<uint32_t>(bits));
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_UINT: {
        unsigned int v = static_cast<uint32_t>(bits);
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_INT64: {
        long long v = static_cast<long long>(bits);
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_UINT64: {
        unsigned long long v = bits;
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_FLOAT: {
        float v = static_cast<float>(fv);
        status = nc_def_var_fill(ncid, varid, NC_FILL, &v);
        break;
      }
      case NC_DOUBLE:
        status = nc_def_var_fill(ncid, varid, NC_FILL, &fv);
        break;
      default:  // strings and user-defined types keep the library's default fill
        break;
    }
    check_err(status, 71, __FILE__);
  }

  put_text(ncid, varid, "long_name", lname, 84);
  if (flag_values[0] != '\0') put_text(ncid, varid, "flag_values", flag_values, 94);
  if (flag_meanings[0] != '\0') put_text(ncid, varid, "flag_meanings", flag_meanings, 105);

  if (has_range) {
    const uint64_t lo = low_bits(low), hi = low_bits(high);
    switch (nt) {
      case NC_BYTE: {
        // The low 8 bits as a signed byte: netCDF-4 refuses unsigned chars
        // above 127 for an NC_BYTE attribute.
        signed char vmin = static_cast<signed char>(static_cast<uint8_t>(lo));
        signed char vmax = static_cast<signed char>(static_cast<uint8_t>(hi));
        check(nc_put_att_schar(ncid, varid, "valid_min", NC_BYTE, 1, &vmin), 121, "valid_min");
        check(nc_put_att_schar(ncid, varid, "valid_max", NC_BYTE, 1, &vmax), 127, "valid_max");
        break;
      }
      case NC_UBYTE: {
        unsigned char vmin = static_cast<uint8_t>(lo), vmax = static_cast<uint8_t>(hi);
        check(nc_put_att_uchar(ncid, varid, "valid_min", NC_UBYTE, 1, &vmin), 140, "valid_min");
        check(nc_put_att_uchar(ncid, varid, "valid_max", NC_UBYTE, 1, &vmax), 146, "valid_max");
        break;
      }
      case NC_SHORT: {
        short vmin = static_cast<short>(static_cast<uint16_t>(lo));
        short vmax = static_cast<short>(static_cast<uint16_t>(hi));
        check(nc_put_att_short(ncid, varid, "valid_min", NC_SHORT, 1, &vmin), 159, "valid_min");
        check(nc_put_att_short(ncid, varid, "valid_max", NC_SHORT, 1, &vmax), 165, "valid_max");
        break;
      }
      case NC_INT: {
        int vmin = static_cast<int>(static_cast<uint32_t>(lo));
        int vmax = static_cast<int>(static_cast<uint32_t>(hi));
        check(nc_put_att_int(ncid, varid, "valid_min", NC_INT, 1, &vmin), 178, "valid_min");
        check(nc_put_att_int(ncid, varid, "valid_max", NC_INT, 1, &vmax), 184, "valid_max");
        break;
      }
      case NC_FLOAT: {
        float vmin = static_cast<float>(low), vmax = static_cast<float>(high);
        check(nc_put_att_float(ncid, varid, "valid_min", NC_FLOAT, 1, &vmin), 197, "valid_min");
        check(nc_put_att_float(ncid, varid, "valid_max", NC_FLOAT, 1, &vmax), 203, "valid_max");
        break;
      }
      case NC_DOUBLE:
        check(nc_put_att_double(ncid, varid, "valid_min", NC_DOUBLE, 1, &low), 216, "valid_min");
        check(nc_put_att_double(ncid, varid, "valid_max", NC_DOUBLE, 1, &high), 222, "valid_max");
        break;
      default:
        std::fprintf(stderr, "-E- %s line %d: ", __FILE__, 228);
        std::fprintf(stderr, "Got unsupported number type (%d) ", nt);
        std::fprintf(stderr, "while trying to create NCDF variable, \"%s\", ", sname);
        return 1;
    }
  }

  if (units != nullptr && units[0] != '\0') put_text(ncid, varid, "units", units, 240);
  if (standard_name != nullptr && standard_name[0] != '\0')
    put_text(ncid, varid, "standard_name", standard_name, 251);
  return 0;
}
