/*
 * Reads a block of a netCDF variable under one process-wide lock. The reader resolves the memory
 * type, if none was asked for, and picks the typed netCDF call for it, all within a single hold of
 * the lock.
 */
#include "chunk_reader.h"

namespace bw {

// A function-local static is constructed on first use, and C++ makes that thread-safe, so the lock
// works even during static initialisation.
std::mutex &nc_mutex() {
  static std::mutex m;
  return m;
}

int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out) {
  // The mutex is not recursive: a caller already holding it would deadlock here.
  std::lock_guard<std::mutex> lock(nc_mutex());
  // memtype is overwritten with the variable's own type, so the switch serves both cases.
  if (memtype == NC_NAT) {
    int st = nc_inq_vartype(ncid, varid, &memtype);
    if (st != NC_NOERR) return st;
  }
  switch (memtype) {
    case NC_BYTE:
      return nc_get_vara_schar(ncid, varid, start, count, static_cast<signed char *>(out));
    case NC_CHAR:
      return nc_get_vara_text(ncid, varid, start, count, static_cast<char *>(out));
    case NC_UBYTE:
      return nc_get_vara_uchar(ncid, varid, start, count, static_cast<unsigned char *>(out));
    case NC_SHORT:
      return nc_get_vara_short(ncid, varid, start, count, static_cast<short *>(out));
    case NC_USHORT:
      return nc_get_vara_ushort(ncid, varid, start, count, static_cast<unsigned short *>(out));
    case NC_INT:
      return nc_get_vara_int(ncid, varid, start, count, static_cast<int *>(out));
    case NC_UINT:
      return nc_get_vara_uint(ncid, varid, start, count, static_cast<unsigned int *>(out));
    case NC_INT64:
      return nc_get_vara_longlong(ncid, varid, start, count, static_cast<long long *>(out));
    case NC_UINT64:
      return nc_get_vara_ulonglong(ncid, varid, start, count,
                                   static_cast<unsigned long long *>(out));
    case NC_FLOAT:
      return nc_get_vara_float(ncid, varid, start, count, static_cast<float *>(out));
    case NC_DOUBLE:
      return nc_get_vara_double(ncid, varid, start, count, static_cast<double *>(out));
    default:
      // Types without a case, such as NC_STRING or user-defined ones, end here with out untouched.
      return NC_EBADTYPE;
  }
}

}  // namespace bw
