/* A variable's stored chunks, found while netCDF holds the file open, and
 * read later straight from the file (pread, inflate, unshuffle) with no
 * netCDF handle and no lock, on any number of threads at once. Internal:
 * not installed, not exported. */
#ifndef BRINDLEWICK_CHUNK_MAP_H
#define BRINDLEWICK_CHUNK_MAP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "layout.h"

namespace bw {

class ChunkMap {
 public:
  /* The chunks of variable varid (read in its own type) of a netCDF-4 file
   * open read-only, or null when reading them later cannot be proven to
   * give what nc_get_vara gives: whatever Reader would hand to netCDF (see
   * layout.h), a dataset shorter than its dimensions, more than
   * kMaxListedChunks chunks in the variable's chunk grid or its index, two
   * index entries of the same coordinates, an entry whose size HDF5's own
   * search of the index does not confirm, a chunk never written with no
   * known fill value. The file is known by the device, inode, size and
   * modification and change times of the descriptor HDF5 reads it through
   * (so that any change to it since, even one that restores its
   * modification time, leaves it to netCDF); no descriptor is kept. Takes nc_mutex() itself; the
   * caller must not hold it. */
  static std::shared_ptr<const ChunkMap> record(int ncid, int varid);
  ~ChunkMap();

  /* Opens the file at path read-only and returns its descriptor when it is
   * the very file recorded (same device, inode, size, modification and
   * change times); -1 otherwise (replaced, rewritten, gone, or path leads elsewhere
   * after a chdir). */
  int open_same_file(const std::string &path) const;

  /* Reads [start, start + count) (one per dimension, inside the variable)
   * from fd, a descriptor open_same_file gave, into out in the variable's
   * type: the values nc_get_vara gives, bit for bit. A damaged chunk (a
   * stream that does not inflate to a chunk's bytes, bytes that cannot be
   * read) returns false with *why naming the file, the variable and the
   * chunk; out is then partly written. */
  bool read(int fd, const size_t *start, const size_t *count, void *out, std::string *why) const;

  /* Bytes the map holds. */
  size_t bytes() const;

 private:
  struct Entry {
    uint64_t addr = 0, size = 0;
    unsigned mask = 0;
    bool written = false;
  };
  ChunkMap() = default;
  bool find_chunks();
  Layout layout_;
  std::vector<Entry> entries_;  // by chunk, in row-major order of the chunk grid
  size_t grid_[NC_MAX_VAR_DIMS] = {};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  int64_t mtime_ns_ = 0, ctime_ns_ = 0;
};

}  // namespace bw

#endif
