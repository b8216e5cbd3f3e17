/* Chunks too large to be held twice (stored and inflated, besides the
 * block): inflated in pieces straight into the caller's block. Internal. */
#ifndef BRINDLEWICK_STREAM_H
#define BRINDLEWICK_STREAM_H

#include <string>

#include "chunk_reader.h"
#include "chunks.h"
#include "layout.h"

namespace bw {

// Reads the request chunk by chunk on the calling thread, each chunk's
// stored bytes read from the file in pieces where the index proves their
// address (chunk_file.h), else whole through HDF5, and inflated with ISA-L a
// piece at a time into the block (which first receives the elements as the
// file stores them and is widened in place once every chunk is in). Peak
// memory besides the block: two pieces (and a chunk's stored bytes when
// read whole). A chunk that inflates short or long, whose stream is
// damaged, or whose bytes cannot be read fails as in decode_chunk. ISA-L
// is loaded by the first call that inflates; where it cannot be (missing,
// or without its functions), a deflated variable's request is handed to
// netCDF whole (kToNetcdf) before any of it is read.
Step read_streamed(const Request &r, ReadStats *stats, std::string *why);

}  // namespace bw

#endif
