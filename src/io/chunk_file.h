/* Stored chunks read straight from the file, in pieces, for chunks too large
 * to be held twice: a chunk's bytes are read by their address only when the
 * chunk index is proven to lead HDF5's own search there. Internal. */
#ifndef BRINDLEWICK_CHUNK_FILE_H
#define BRINDLEWICK_CHUNK_FILE_H

#include <hdf5.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "chunks.h"
#include "layout.h"

namespace bw {

// A duplicate of the descriptor HDF5 reads the file through, when that is a
// plain local file whose addresses are file offsets (no user block); -1
// otherwise. Called with the lock held.
int duplicate_file_descriptor(hid_t file);

// Reads n bytes at offset at, whatever the number of calls it takes; false
// on an error or the end of the file.
bool read_fully(int fd, unsigned char *to, size_t n, off_t at);

// Finds the chunk at c->origin without reading it, under the lock: sets
// c->written, c->mask, c->addr and c->size from the index entry that
// HDF5's search of the index leads to. Entries are listed by coordinate
// (H5Dget_chunk_info_by_coord matches the coordinates recorded in the
// entries, HDF5's search compares keys on its way down the tree), so the
// address is taken only where the two must agree: the index holds at most
// kMaxListedChunks entries, no two of which record the same coordinates
// (checked once per layout), and the size the search finds is the entry's.
// Otherwise the chunk is read whole through read_stored_chunk (kDone with
// c->stored filled). Fails as read_stored_chunk does.
constexpr size_t kMaxListedChunks = 256;
Step locate_chunk_in_file(const Layout &l, Chunk *c, std::string *why);

}  // namespace bw

#endif
