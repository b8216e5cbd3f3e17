/* Single chunks of a read: finding one by HDF5's own search of the chunk
 * index, reading its stored bytes, decoding it whole and placing it in the
 * caller's block. Internal. */
#ifndef BRINDLEWICK_CHUNKS_H
#define BRINDLEWICK_CHUNKS_H

#include <libdeflate.h>
#include <stddef.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "layout.h"

namespace bw {

// An allocator that leaves new bytes as they are: the buffers of chunks are
// read or inflated over at once, and clearing them first would only cost a
// pass over fresh memory.
template <typename T>
struct Uninitialised : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <typename U>
  Uninitialised(const Uninitialised<U> &) {}
  template <typename U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<unsigned char, Uninitialised<unsigned char>>;

// One chunk on its way: where it lies and what the file holds for it.
struct Chunk {
  size_t origin[NC_MAX_VAR_DIMS];
  bool written = false;
  unsigned mask = 0;  // the filters skipped for this chunk
  Bytes stored;
  // Where the stored bytes lie, when they are to be read in pieces
  // (chunk_file.h) rather than held in stored.
  haddr_t addr = HADDR_UNDEF;
  size_t size = 0;
};

// What a step of a read came to: done, left to netCDF (storage this reader
// does not undo, found on the way), or failed on a damaged chunk (a netCDF
// status, with a text naming the file, the variable and the chunk).
enum class Step { kDone, kToNetcdf, kFailed };

// "PATH: variable VAR, chunk at (i, j): what".
std::string chunk_failure(const Layout &l, const Chunk &c, const std::string &what);

// True when HDF5's last failure on this thread was a search of the chunk
// index that found no chunk: H5Dget_chunk_storage_size of HDF5 1.10 fails
// so, once its search is done, for a chunk never written (with one of two
// texts, the one depending on the chunk cache; later versions give the size
// 0), and clears HDF5's error stack then. Any other failure is a chunk
// HDF5 cannot find. Called with the lock held.
bool found_no_chunk();

// Finds the chunk at c->origin and reads its stored bytes, under the lock.
// Both go through H5Dget_chunk_storage_size and H5Dread_chunk, which search
// the chunk index as HDF5's own reads do: whatever a damaged index leads
// those to, this finds the same chunk, or none (never written). A stored
// size no sound chunk can have, and a chunk HDF5 cannot find or read, fail
// before anything is allocated for it.
Step read_stored_chunk(const Layout &l, Chunk *c, std::string *why);

// Inflate state and buffer of one thread, kept between chunks.
struct Scratch {
  libdeflate_decompressor *inflater = nullptr;
  Bytes buffer;
  ~Scratch() {
    if (inflater != nullptr) libdeflate_free_decompressor(inflater);
  }
};

// Undoes the chunk's filters and places its part of the request in the
// block. A chunk that inflates to fewer or more bytes than a chunk holds,
// or whose stream is damaged, fails; a chunk never written is the fill
// value (netCDF's read when no fill value is written).
Step decode_chunk(const Request &r, const Chunk &c, Scratch *s, std::string *why);

// The chunks under a request, in storage order.
class ChunkWalk {
 public:
  explicit ChunkWalk(const Request &r);
  size_t chunks() const;
  // Sets origin to the next chunk's first element; false when none is left.
  bool next(size_t *origin);

 private:
  int rank_;
  size_t chunk_[NC_MAX_VAR_DIMS];
  size_t first_[NC_MAX_VAR_DIMS], last_[NC_MAX_VAR_DIMS], at_[NC_MAX_VAR_DIMS];
  bool done_ = false;
};

}  // namespace bw

#endif
