#include "chunk_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "chunk_file.h"
#include "chunk_reader.h"
#include "chunks.h"

namespace bw {

namespace {

// The most stored bytes a thread keeps between reads.
constexpr size_t kKeepBytes = size_t{16} * 1024 * 1024;

int64_t ns(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// True when the index has at most kMaxListedChunks entries and no two of
// them record the same coordinates, so that an entry listed by coordinates
// is the one HDF5's search of the index finds.
bool listed_once(hid_t dset) {
  Hid space(H5Dget_space(dset), H5Sclose);
  hsize_t n = 0;
  if (!space.ok() || H5Dget_num_chunks(dset, space.get(), &n) < 0 || n > kMaxListedChunks)
    return false;
  std::vector<std::array<hsize_t, H5S_MAX_RANK>> keys(n);
  for (hsize_t i = 0; i < n; i++) {
    keys[i].fill(0);
    unsigned mask = 0;
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    if (H5Dget_chunk_info(dset, space.get(), i, keys[i].data(), &mask, &addr, &size) < 0)
      return false;
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

std::shared_ptr<const ChunkMap> ChunkMap::record(int ncid, int varid) {
  std::shared_ptr<ChunkMap> m(new ChunkMap);
  std::lock_guard<std::mutex> lock(nc_mutex());
  QuietHdf5 quiet;
  nc_type type = NC_NAT;
  const bool ok = nc_inq_vartype(ncid, varid, &type) == NC_NOERR &&
                  find_layout(ncid, varid, type, &m->layout_) && m->find_chunks();
  // Nothing of HDF5's is kept: the map outlives the file's netCDF handle.
  m->layout_.dset.reset();
  m->layout_.type.reset();
  m->layout_.file.reset();
  m->layout_.fd.reset();
  if (!ok) return nullptr;
  return m;
}

ChunkMap::~ChunkMap() = default;

// Every chunk of the grid, found by HDF5's search of the index and taken
// by its address only where the index listing agrees with the search.
bool ChunkMap::find_chunks() {
  const Layout &l = layout_;
  struct stat st;
  if (l.fd.get() < 0 || fstat(l.fd.get(), &st) != 0 || l.rank < 1) return false;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ns_ = ns(st.st_mtim);
  ctime_ns_ = ns(st.st_ctim);
  size_t total = 1;
  for (int d = 0; d < l.rank; d++) {
    if (l.extent[d] != l.dimlen[d] || l.dimlen[d] == 0) return false;
    grid_[d] = (l.dimlen[d] + l.chunk[d] - 1) / l.chunk[d];
    total *= grid_[d];
    if (total > kMaxListedChunks) return false;
  }
  if (!listed_once(l.dset.get())) return false;
  entries_.resize(total);
  size_t at[NC_MAX_VAR_DIMS] = {};
  for (size_t k = 0; k < total; k++) {
    hsize_t offset[H5S_MAX_RANK];
    for (int d = 0; d < l.rank; d++) offset[d] = at[d] * l.chunk[d];
    hsize_t searched = 0;
    if (H5Dget_chunk_storage_size(l.dset.get(), offset, &searched) < 0) {
      if (!found_no_chunk()) return false;
      searched = 0;
    }
    Entry &e = entries_[k];
    if (searched == 0) {
      if (!l.fill_known) return false;
    } else {
      haddr_t addr = HADDR_UNDEF;
      hsize_t listed = 0;
      if (H5Dget_chunk_info_by_coord(l.dset.get(), offset, &e.mask, &addr, &listed) < 0 ||
          addr == HADDR_UNDEF || listed != searched || listed > l.max_stored() ||
          (!l.inflated(e.mask) && listed != l.chunk_bytes) || addr > static_cast<uint64_t>(size_) ||
          listed > static_cast<uint64_t>(size_) - addr)
        return false;
      e.addr = addr;
      e.size = listed;
      e.written = true;
    }
    for (int d = l.rank - 1; d >= 0 && ++at[d] == grid_[d]; d--) at[d] = 0;
  }
  return true;
}

int ChunkMap::open_same_file(const std::string &path) const {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_ ||
      ns(st.st_mtim) != mtime_ns_ || ns(st.st_ctim) != ctime_ns_) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ChunkMap::read(int fd, const size_t *start, const size_t *count, void *out,
                    std::string *why) const {
  const Layout &l = layout_;
  Request r;
  if (!set_request(l, start, count, static_cast<unsigned char *>(out), &r)) {
    *why = l.path + ": variable " + l.var + ": a read outside the variable";
    return false;
  }
  // Inflate state and buffers kept per thread between reads: a chunk's
  // stored bytes land in memory already mapped.
  thread_local Scratch scratch;
  thread_local Chunk c;
  ChunkWalk walk(r);
  while (walk.next(c.origin)) {
    size_t k = 0;
    for (int d = 0; d < l.rank; d++) k = k * grid_[d] + c.origin[d] / l.chunk[d];
    const Entry &e = entries_[k];
    c.written = e.written;
    c.mask = e.mask;
    if (e.written) {
      c.stored.clear();
      c.stored.resize(static_cast<size_t>(e.size));
      if (!read_fully(fd, c.stored.data(), c.stored.size(), static_cast<off_t>(e.addr))) {
        *why = chunk_failure(l, c, "its stored bytes cannot be read");
        return false;
      }
    }
    const Step step = decode_chunk(r, c, &scratch, why);
    if (c.stored.capacity() > kKeepBytes) Bytes().swap(c.stored);
    if (step != Step::kDone) {
      if (why->empty()) *why = chunk_failure(l, c, "it cannot be decoded");
      return false;
    }
  }
  return true;
}

size_t ChunkMap::bytes() const {
  return sizeof(*this) + entries_.capacity() * sizeof(Entry) + layout_.fill.capacity() +
         layout_.fill_raw.capacity() + layout_.path.capacity() + layout_.var.capacity();
}

}  // namespace bw
