#include "nc_init_compress.h"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fatal.h"

namespace {

const double kMaxChunkBytes = 4294967295.0;

// Location numbers of this module's messages.
enum Location : int {
  kChunkingLocation = 68,
  kDeflateLocation = 76,
  kTypeSizeLocation = 121,
  kChunking2Location = 139,
  kDeflate2Location = 150,
};

void check(int status, int location) {
  if (status != NC_NOERR) bw::fatal_spaced(__FILE__, location, nc_strerror(status));
}

// The length of a dimension; a failed inquiry counts as length 0.
size_t dim_length(int ncid, int dimid) {
  size_t len = 0;
  if (nc_inq_dimlen(ncid, dimid, &len) != NC_NOERR) len = 0;
  return len;
}

// len * (1000 / (len * typesize))^(1/ndims) - 0.5, truncated and kept within
// [1, len]. The clamping happens in double precision so that no value out of
// range reaches the integer conversion; a length of 0 gives 1.
size_t budget_chunk(size_t len, int typesize, int ndims) {
  if (len == 0) return 1;
  const uint64_t bytes = static_cast<uint64_t>(len) * static_cast<uint64_t>(typesize);
  const double v =
      static_cast<double>(len) * std::pow(1000.0 / static_cast<double>(bytes), 1.0 / ndims) - 0.5;
  if (!(v < static_cast<double>(len))) return len;
  if (!(v >= 1.0)) return 1;
  return static_cast<size_t>(v);
}

double chunk_bytes(int typesize, int ndims, const size_t *chunksize) {
  double product = static_cast<double>(typesize);
  for (int i = 0; i < ndims; i++) product *= static_cast<double>(chunksize[i]);
  return product;
}

}  // namespace

void nc_init_compress(int ncid, int varid, int *dimids, int ndims, size_t *chunksize,
                      int deflate_level) {
  if (deflate_level <= 0) return;
  for (int i = 0; i < ndims; i++) {
    const size_t len = dim_length(ncid, dimids[i]);
    if (chunksize[i] != 0) continue;
    if (len < 1000) {
      chunksize[i] = len / 3 + 1;
    } else {
      size_t c = len / 100 + 1;
      if (c > 1500) {
        c = len / 250 + 1;
        if (c > 40) c = 40;
      }
      chunksize[i] = c;
    }
  }
  check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunksize), kChunkingLocation);
  check(nc_def_var_deflate(ncid, varid, 1, 1, deflate_level), kDeflateLocation);
}

int nc_init_compress2(int ncid, int /*unused*/, int varid, int *dimids, int ndims,
                      size_t *chunksize, int typesize, int deflate_level) {
  if (typesize <= 0) bw::fatal_spaced(__FILE__, kTypeSizeLocation, "element size must be positive");
  for (int i = 0; i < ndims; i++) {
    if (chunksize[i] == 0)
      chunksize[i] = budget_chunk(dim_length(ncid, dimids[i]), typesize, ndims);
  }
  while (chunk_bytes(typesize, ndims, chunksize) > kMaxChunkBytes) {
    for (int i = 0; i < ndims; i++) chunksize[i] = chunksize[i] > 1 ? chunksize[i] / 2 : 1;
  }
  // Shrink each chunk until what is left over at the end of the dimension is
  // at most a tenth of its length. The entry stays at least 1: while the
  // remainder exceeds t, the entry exceeds t + 1.
  for (int i = 0; i < ndims; i++) {
    const size_t len = dim_length(ncid, dimids[i]);
    const double t = 0.1 * static_cast<double>(len);
    // An entry longer than the dimension loses ceil(t) per round of the loop
    // below until it fits; take those rounds in one step, so that an absurd
    // caller entry cannot stall it.
    if (len > 0 && chunksize[i] > len) {
      const size_t step = static_cast<size_t>(std::ceil(t));
      chunksize[i] -= (chunksize[i] - len + step - 1) / step * step;
    }
    while (static_cast<double>(len % chunksize[i]) > t)
      chunksize[i] = static_cast<size_t>(static_cast<double>(chunksize[i]) - t);
  }
  check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunksize), kChunking2Location);
  if (deflate_level > 0)
    check(nc_def_var_deflate(ncid, varid, 1, 1, deflate_level), kDeflate2Location);
  return 0;
}

int check_chunksizes(size_t typesize, int ndims, const size_t *chunksizes) {
  double product = static_cast<double>(typesize);
  for (int i = 0; i < ndims; i++) {
    if (chunksizes[i] == 0) return NC_EINVAL;
    product *= static_cast<double>(chunksizes[i]);
  }
  return product > 4294967295.0 ? NC_EBADCHUNK : NC_NOERR;
}
