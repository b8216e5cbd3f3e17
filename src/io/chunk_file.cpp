/*
 * Locates a chunk's stored bytes in the file and reads such bytes with pread instead of through
 * HDF5. The lookup runs under the netCDF lock and leaves its result in the Chunk: a defined addr
 * means the bytes are still to be read, HADDR_UNDEF that the work went to read_stored_chunk. The
 * uniqueness check is costly, so its answer is kept in the Layout.
 */
#include "chunk_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "chunk_reader.h"

namespace bw {

int duplicate_file_descriptor(hid_t file) {
  Hid fapl(H5Fget_access_plist(file), H5Pclose);
  Hid fcpl(H5Fget_create_plist(file), H5Pclose);
  hsize_t userblock = 1;
  if (!fapl.ok() || !fcpl.ok() || H5Pget_driver(fapl.get()) != H5FD_SEC2 ||
      H5Pget_userblock(fcpl.get(), &userblock) < 0 || userblock != 0)
    return -1;
  void *handle = nullptr;
  if (H5Fget_vfd_handle(file, fapl.get(), &handle) < 0 || handle == nullptr) return -1;
  // The handle points at HDF5's own descriptor; the duplicate is the caller's to close.
  return fcntl(*static_cast<int *>(handle), F_DUPFD_CLOEXEC, 0);
}

bool read_fully(int fd, unsigned char *to, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = pread(fd, to, n, at);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes were read.
    if (got <= 0) return false;
    to += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

namespace {

// True when the index has at most kMaxListedChunks entries and no two of
// them record the same coordinates.
bool keys_unique(const Layout &l) {
  Hid space(H5Dget_space(l.dset.get()), H5Sclose);
  hsize_t n = 0;
  if (!space.ok() || H5Dget_num_chunks(l.dset.get(), space.get(), &n) < 0 || n > kMaxListedChunks)
    return false;
  std::vector<std::array<hsize_t, H5S_MAX_RANK>> keys(n);
  for (hsize_t i = 0; i < n; i++) {
    // Coordinates past the rank stay zero, so whole arrays can be compared.
    keys[i].fill(0);
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info(l.dset.get(), space.get(), i, keys[i].data(), &mask, &addr, &size) < 0)
      return false;
  }
  // Sorting puts equal keys side by side: (0,10), (10,0), (0,10) becomes (0,10), (0,10), (10,0),
  // and the pair is found.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

Step locate_chunk_in_file(const Layout &l, Chunk *c, std::string *why) {
  {
    std::lock_guard<std::mutex> lock(nc_mutex());
    QuietHdf5 quiet;
    // Negative means not yet checked; a failed check is stored as 0 and not retried.
    if (l.keys_unique < 0) l.keys_unique = keys_unique(l) ? 1 : 0;
    hsize_t offset[H5S_MAX_RANK];
    for (int d = 0; d < l.rank; d++) offset[d] = c->origin[d];
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t listed = 0, searched = 0;
    if (l.keys_unique == 1 &&
        H5Dget_chunk_info_by_coord(l.dset.get(), offset, &mask, &addr, &listed) >= 0 &&
        addr != HADDR_UNDEF && listed > 0 && listed <= l.max_stored() &&
        H5Dget_chunk_storage_size(l.dset.get(), offset, &searched) >= 0 && searched == listed) {
      c->written = true;
      c->mask = mask;
      c->addr = addr;
      c->size = static_cast<size_t>(listed);
      if (l.inflated(mask) || c->size == l.chunk_bytes) return Step::kDone;
    }
  }
  // Clears an address set above when the size test then refused it.
  c->addr = HADDR_UNDEF;
  return read_stored_chunk(l, c, why);
}

}  // namespace bw
