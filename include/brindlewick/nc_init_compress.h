/* Chunk sizes, shuffle and deflate for a variable. Single-threaded: one
 * thread at a time in the whole process. */
#ifndef BRINDLEWICK_NC_INIT_COMPRESS_H
#define BRINDLEWICK_NC_INIT_COMPRESS_H

#include <stddef.h>

#include "export.h"

BW_BEGIN_C_DECLS

/* Gives variable varid of ncid chunked storage and shuffle plus deflate at
 * deflate_level. Each chunksize entry left at 0 is chosen from its dimension
 * length L (L/3+1 below 1000, else L/100+1, capped at 40 above 1500) and
 * written back; non-zero entries stay. A level of 0 or below returns at once
 * and touches nothing. A failing chunking or deflate definition prints one
 * "-E- " line on stdout and exits with status 1. */
BW_EXTERN void nc_init_compress(int ncid, int varid, int *dimids, int ndims, size_t *chunksize,
                                int deflate_level);

/* Gives variable varid of ncid chunked storage with entries chosen from the
 * element size typesize (bytes): each 0 entry becomes about
 * L * (1000 / (L * typesize))^(1/ndims), at least 1 and at most L. All entries,
 * the caller's too, are then halved until one chunk fits in 4294967295 bytes
 * and shrunk until the remainder at the end of each dimension is at most a
 * tenth of its length; the sizes defined are written back. Shuffle and
 * deflate are added when deflate_level is above 0. The second argument is
 * ignored. Returns 0. A typesize of 0 or below, or a failing chunking or
 * deflate definition, prints one "-E- " line on stdout and exits with
 * status 1. */
BW_EXTERN int nc_init_compress2(int ncid, int unused, int varid, int *dimids, int ndims,
                                size_t *chunksize, int typesize, int deflate_level);

/* Tests chunk sizes against the netCDF-4 limit on one chunk. Returns
 * NC_EINVAL (-36) when an entry is 0, NC_EBADCHUNK (-127) when typesize
 * times the product of the ndims entries exceeds 4294967295 bytes, else 0. */
BW_EXTERN int check_chunksizes(size_t typesize, int ndims, const size_t *chunksizes);

BW_END_C_DECLS

#endif
