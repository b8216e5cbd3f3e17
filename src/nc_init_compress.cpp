/*
 * Checks that no chunk length is zero and that one chunk takes at most 4294967295 bytes.
 */
#include "nc_init_compress.h"

#include <netcdf.h>

int check_chunksizes(size_t typesize, int ndims, const size_t *chunksizes) {
  // A double cannot wrap around as a size_t product could.
  double product = static_cast<double>(typesize);
  for (int i = 0; i < ndims; i++) {
    if (chunksizes[i] == 0) return NC_EINVAL;
    product *= static_cast<double>(chunksizes[i]);
  }
  return product > 4294967295.0 ? NC_EBADCHUNK : NC_NOERR;
}
