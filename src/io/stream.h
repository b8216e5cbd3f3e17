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
// stored bytes whole, inflated with zlib a piece at a time into the block
// (which first receives the elements as the file stores them and is
// widened in place once every chunk is in). Peak memory besides the block:
// one chunk's stored bytes and two pieces. A chunk that inflates short or
// long, or whose stream is damaged, fails as in decode_chunk.
Step read_streamed(const Request &r, ReadStats *stats, std::string *why);

}  // namespace bw

#endif
