/* Block reads of gridded variables and the lock that serialises the library's
 * calls into netCDF and HDF5 (neither is thread-safe as Debian builds them).
 * Internal: not installed, not exported. */
#ifndef BRINDLEWICK_CHUNK_READER_H
#define BRINDLEWICK_CHUNK_READER_H

#include <netcdf.h>
#include <stddef.h>

#include <mutex>

namespace bw {

/* The one process-wide lock around every netCDF and HDF5 call made by code
 * that may run on several threads (the sampling path, the chunk reader).
 * Never held while decompressing or computing. */
std::mutex &nc_mutex();

/* Reads the hyperslab [start, start + count) of variable varid (one start and
 * count per dimension) into out, in memory type memtype (NC_NAT: the
 * variable's own type), exactly as nc_get_vara_<memtype> gives it: the same
 * values bit for bit, the same conversions and range errors. out holds the
 * product of count elements of memtype. Takes nc_mutex() itself for every
 * library call; the caller must not hold it. Returns a netCDF status. */
int read_hyperslab(int ncid, int varid, const size_t *start, const size_t *count, nc_type memtype,
                   void *out);

}  // namespace bw

#endif
