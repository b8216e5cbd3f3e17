/* Chunk sizes, shuffle and deflate for a variable. */
#ifndef BRINDLEWICK_NC_INIT_COMPRESS_H
#define BRINDLEWICK_NC_INIT_COMPRESS_H

#include <stddef.h>

#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Tests chunk sizes against the netCDF-4 limit on one chunk. Returns
 * NC_EINVAL (-36) when an entry is 0, NC_EBADCHUNK (-127) when typesize
 * times the product of the ndims entries exceeds 4294967295 bytes, else 0. */
BW_EXTERN int check_chunksizes(size_t typesize, int ndims, const size_t *chunksizes);

#ifdef __cplusplus
}
#endif

#endif
