/* How one variable is stored, as the chunk reader needs it, and the window
 * of one read. Internal. */
#ifndef BRINDLEWICK_LAYOUT_H
#define BRINDLEWICK_LAYOUT_H

#include <hdf5.h>
#include <netcdf.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "convert.h"
#include "hdf5_handles.h"

namespace bw {

// Everything every read of one variable in one memory type needs, found
// once under the lock; the HDF5 file and dataset stay open with it.
struct Layout {
  int rank = 0;
  size_t dimlen[NC_MAX_VAR_DIMS];  // the dimensions' lengths as netCDF has them
  hsize_t extent[H5S_MAX_RANK];    // the dataset's, which may be shorter
  size_t chunk[NC_MAX_VAR_DIMS];
  size_t chunk_elems = 0, chunk_bytes = 0;
  size_t src_size = 0, dst_size = 0;
  bool swapped = false;
  Converters conv;
  // Positions of the two filters in the pipeline (-1: absent); bit i of a
  // chunk's filter mask set means filter i was skipped for that chunk.
  int deflate_at = -1, shuffle_at = -1;
  bool fill_known = false;
  std::vector<unsigned char> fill;      // one value of the memory type
  std::vector<unsigned char> fill_raw;  // the same value as the file stores it
  std::string path, var;                // for the texts of failed reads
  Hid file, dset, type;                 // type: the dataset's own, as stored
  // A descriptor of the file (a duplicate of HDF5's) for chunks read in
  // pieces, -1 when HDF5 does not read a plain local file; and whether the
  // index lets addresses be taken from its entries (-1: not yet known;
  // chunk_file.h), found on the first such read.
  Fd fd;
  mutable int keys_unique = -1;

  bool inflated(unsigned mask) const { return deflate_at >= 0 && !(mask >> deflate_at & 1u); }
  bool shuffled(unsigned mask) const {
    return shuffle_at >= 0 && !(mask >> shuffle_at & 1u) && src_size > 1 && chunk_elems > 1;
  }
  // The most stored bytes a sound chunk can have: deflate adds a few bytes
  // per 16 KiB of input, the other filters none.
  size_t max_stored() const { return chunk_bytes + chunk_bytes / 8 + 1024; }
};

// Fills layout for direct reads of the variable in memory type memtype;
// returns false when its reads are netCDF's own: not a netCDF-4 file open
// read-only, not chunked, a filter or conversion the reader does not undo,
// a file it cannot prove to be netCDF's, or no filter at all (HDF5 1.10
// reads such a chunk only as far as its index entry says, where
// H5Dread_chunk would write as many bytes as the entry says, whatever the
// buffer holds). Called with the lock held.
bool find_layout(int ncid, int varid, nc_type memtype, Layout *layout);

// The window [start, start + count) of one read, into out.
struct Request {
  const Layout *layout = nullptr;
  size_t start[NC_MAX_VAR_DIMS], count[NC_MAX_VAR_DIMS];
  unsigned char *out = nullptr;
};

// Sets the window of a request; false for one that netCDF must answer
// itself (empty, out of range, or beyond what the dataset holds).
bool set_request(const Layout &layout, const size_t *start, const size_t *count, unsigned char *out,
                 Request *request);

}  // namespace bw

#endif
